#include "library/launch.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "base/version.h"
#include "library/gamefiles.h"
#include "library/manager.h"
#include "library/messages.h"

namespace library {

namespace fs = std::filesystem;

// A saved session is a few hundred bytes; a game's file larger than this is not one.
constexpr size_t kGameSessionMax = 64 * 1024;

base::Result<std::string> resolveLaunch(const Install& rec, std::string_view os) {
  auto found = FindGameConfig(rec.Dir, rec.Entries);
  if (!found && !base::is(found.error(), base::Kind::not_found)) return base::fail(found.error());
  return LaunchTarget(rec.Dir, found ? &found->Config : nullptr, rec.Entries, os);
}

bool Manager::Running(const std::string& product) {
  base::Lock lk(mu);
  return play.running.contains(product);
}

base::Result<void> Manager::Launch(const std::string& product) {
  library::Install rec;
  {
    base::Lock lk(mu);
    const library::Install* found = installs.find(product);
    if (!found) return base::fail(msg::kNotInstalled);
    if (found->Version.empty()) return base::fail(msg::kGameFolderGone);
    // A launch whose program is still being started counts as running, so that
    // two overlapping launches never both start the game.
    if (play.busy(product)) return base::fail(msg::kAlreadyRunning);
    if (jobs.table.contains(product)) return base::fail(msg::kWaitForUpdate);
    // Only an update that can be installed blocks the start: a newer release
    // without a package for this system leaves nothing to do first.
    const service::Game* g = gameLocked(product);
    if (hasNewer(g, found)) {
      auto req = catalogue.required.find(product);
      if ((req != catalogue.required.end() && req->second) || g->Latest->Required)
        return base::fail(msg::kRequiredUpdate);
    }
    // The folder is being deleted: nothing may start from it.
    if (installs.removing.contains(product)) return base::fail(msg::kBeingRemoved);
    rec = *found;
    play.starting.insert(product);
  }
  auto giveUp = [&](base::Error e) {
    {
      base::Lock lk(mu);
      play.starting.erase(product);
    }
    return base::fail(std::move(e));
  };

  auto target = resolveLaunch(rec, cfg.OS);
  if (!target) return giveUp(target.error());
  std::vector<std::string> env = {"VELKRAN_LAUNCHER=velkran-app"};
  for (auto& e : handoffEnv(product)) env.push_back(std::move(e));
  auto proc = cfg.Start(cfg.OS, *target, rec.Dir, env);
  if (!proc) return giveUp(proc.error().withText(msg::cannotStart(proc.error().message())));
  std::pair began{cfg.Now(), cfg.WallNow()};

  {
    base::Lock lk(mu);
    play.starting.erase(product);
    play.running.insert(product);
    jobs.failed.erase(product);
    holdIfDueLocked();
  }
  changed();
  go([this, p = *proc, product, began](const base::Context& life) { watch(life, p, product, began); });
  return {};
}

namespace {
void logPlay(const base::Result<void>& r) {
  if (!r) base::logLine("Spielzeit nicht gespeichert: " + r.error().message());
}
}  // namespace

void Manager::watch(const base::Context& life, std::shared_ptr<Process> proc, const std::string& product,
                    std::pair<PlayLog::Steady, PlayLog::Wall> began) {
  // The session's start is in the file before the game's first minute is over,
  // and every minute counted is in it too: a client killed now loses at most
  // the minute under way.
  auto begun = playLog.Begin(product, began.first, began.second);
  logPlay(begun.Written);
  const PlaySession session = begun.Session;
  auto counting = base::withCancel(life);
  go([this, c = counting.first, session](const base::Context&) { countPlay(c, session); });
  (void)proc->Wait(life);
  counting.second();
  // Counted also at Close: the game runs on, but nobody watches it any more.
  logPlay(playLog.End(session, cfg.Now(), cfg.WallNow()));
  // At Close the program runs on; the Manager just stops looking after it.
  if (life.done()) return;
  {
    base::Lock lk(mu);
    play.running.erase(product);
  }
  syncInstalls();
  wakeWorker();
  changed();
  autoUpdate();
}

void Manager::countPlay(const base::Context& c, const PlaySession& s) {
  while (cfg.PlaySleep(c, kPlayCountEvery) && !c.done()) logPlay(playLog.Count(s, cfg.Now(), cfg.WallNow()));
}

std::vector<std::string> Manager::handoffEnv(const std::string& product) {
  std::string tok;
  bool share;
  {
    base::Lock lk(mu);
    tok = signIn.saved.Token;
    share = settings.ShareLogin;
  }
  if (!share || tok.empty() || !validProduct(product)) return {};
  auto [c, cancel] = base::withTimeout(ctx, std::chrono::seconds(4));
  auto h = appClient(tok).CreateHandoff(c, product);
  cancel();
  if (!h) return {};
  return h->Env();
}

std::string Manager::gameSessionPath(const std::string& product) const {
  fs::path data = base::pathFromUtf8(cfg.ConfigDir).lexically_normal();
  if (data.filename().empty()) data = data.parent_path();
  return base::utf8(data.parent_path() / base::pathFromUtf8(product) / "session.json");
}

void Manager::forgetSharedLogins(const std::string& token) {
  if (token.empty()) return;
  std::vector<std::string> products;
  {
    base::Lock lk(mu);
    for (const auto& [product, rec] : installs.records) products.push_back(product);
  }
  for (const auto& product : products) {
    std::string path = gameSessionPath(product);
    // The file lies in a folder the game writes: a link, a FIFO or a huge file
    // there is not ours to follow, wait on or read.
    auto text = base::readPlainFile(base::pathFromUtf8(path), kGameSessionMax);
    if (!text) continue;
    service::Saved s;
    if (!base::decodeText(*text, s) || s.Token != token) continue;
    std::error_code ec;
    fs::remove(base::pathFromUtf8(path), ec);  // already gone is fine; other failures are ignored
  }
}

}  // namespace library
