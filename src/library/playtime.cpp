#include "library/playtime.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/state_file.h"
#include "base/timefmt.h"
#include "base/utf8_path.h"
#include "library/types.h"

namespace library {

namespace fs = std::filesystem;

namespace {

std::optional<PlayLog::Wall> parseTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto t = base::parseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

std::string timeText(const std::optional<PlayLog::Wall>& t) { return t ? base::rfc3339UTCNano(*t) : ""; }

}  // namespace

base::Result<void> PlayLog::Load() {
  PlayFile stored;
  if (auto r = base::readJSON(file_, stored); !r) {
    {
      base::Lock lk(mu_);
      games_.clear();
      open_.clear();
    }
    // Set aside rather than overwritten by the next session: the player's
    // figures stay there for whoever wants to look at them, and so does a copy
    // set aside before.
    fs::path aside;
    std::error_code ec;
    for (int n = 0; n < 100; n++) {
      aside = file_;
      aside += n == 0 ? std::string(".defekt") : fmt::format(".defekt-{}", n);
      if (!fs::exists(fs::symlink_status(aside, ec))) break;
    }
    fs::rename(file_, aside, ec);
    if (ec)
      return base::fail(r.error().wrap(fmt::format("Spielzeiten in {} unlesbar, beiseitelegen fehlgeschlagen ({})",
                                                   base::utf8(file_), ec.message())));
    return base::fail(r.error().wrap(
        fmt::format("Spielzeiten in {} unlesbar, beiseitegelegt als {}", base::utf8(file_), base::utf8(aside.filename()))));
  }
  std::map<std::string, Entry> table;
  for (const auto& [product, rec] : stored.Games) {
    if (!validProduct(product)) continue;
    Entry e;
    e.seconds = std::max<int64_t>(rec.Seconds, 0);
    e.lastEnd = parseTime(rec.LastEnd);
    // A session that the last run did not close ends where it was last counted;
    // never counted, it ends where it began.
    if (auto since = parseTime(rec.Since); since && (!e.lastEnd || *e.lastEnd < *since)) e.lastEnd = since;
    table[product] = e;
  }
  base::Lock lk(mu_);
  games_ = std::move(table);
  open_.clear();
  return {};
}

PlayLog::Begun PlayLog::Begin(const std::string& product, Steady steadyNow, Wall wallNow) {
  PlaySession s{product, 0};
  {
    base::Lock lk(mu_);
    s.ID = ++nextID_;
    open_[product] = Open{s.ID, steadyNow};
    games_[product].since = wallNow;
  }
  return Begun{s, save()};
}

bool PlayLog::countLocked(const PlaySession& s, Steady steadyNow, Wall wallNow) {
  auto o = open_.find(s.Product);
  if (o == open_.end() || o->second.id != s.ID) return false;
  // Whole seconds only; the rest stays for the next count.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(steadyNow - o->second.counted);
  if (secs.count() > 0) {
    o->second.counted += secs;
    games_[s.Product].seconds += secs.count();
  }
  games_[s.Product].lastEnd = wallNow;
  return true;
}

base::Result<void> PlayLog::Count(const PlaySession& s, Steady steadyNow, Wall wallNow) {
  {
    base::Lock lk(mu_);
    if (!countLocked(s, steadyNow, wallNow)) return {};
  }
  return save();
}

base::Result<void> PlayLog::End(const PlaySession& s, Steady steadyNow, Wall wallNow) {
  {
    base::Lock lk(mu_);
    if (!countLocked(s, steadyNow, wallNow)) return {};
    open_.erase(s.Product);
    games_[s.Product].since.reset();
  }
  return save();
}

std::optional<PlayFigures> PlayLog::Figures(const std::string& product) const {
  base::Lock lk(mu_);
  auto it = games_.find(product);
  if (it == games_.end()) return std::nullopt;
  return PlayFigures{it->second.seconds, it->second.lastEnd};
}

base::Result<void> PlayLog::save() {
  base::Lock saving(saveMu_);
  PlayFile out;
  {
    base::Lock lk(mu_);
    for (const auto& [product, e] : games_)
      out.Games[product] = PlayRecord{e.seconds, timeText(e.lastEnd), timeText(e.since)};
  }
  return base::writeJSON(file_, out, 0600);
}

}  // namespace library
