// Updates: the automatic ones in their window, the required ones, all at once,
// and the game's own update mode.
#include "base/timefmt.h"
#include "base/version.h"
#include "library/manager.h"
#include "library/messages.h"

namespace library {

void Manager::autoUpdate() {
  std::vector<std::string> due;
  {
    base::Lock lk(mu);
    if (signIn.saved.Token.empty()) return;
    bool open = inWindowLocked(cfg.WallNow());
    for (const auto& g : catalogue.games) {
      const std::string& product = *g.Product;
      const library::Install* rec = installs.find(product);
      if (!rec || !hasNewer(&g, rec) || !g.Owns.value_or(false)) continue;
      if (updateModeOf(rec, settings) != UpdateMode::automatic || !open) continue;
      if (play.busy(product) || jobs.table.contains(product) || jobs.failed.contains(product) ||
          installs.removing.contains(product))
        continue;
      due.push_back(product);
    }
  }
  for (const auto& product : due) (void)install(product, false);
}

bool Manager::inWindowLocked(std::chrono::system_clock::time_point t) {
  if (!settings.WindowOn || settings.WindowFrom == settings.WindowTo) return true;
  int h = base::localHour(t);
  if (settings.WindowFrom < settings.WindowTo) return settings.WindowFrom <= h && h < settings.WindowTo;
  return h >= settings.WindowFrom || h < settings.WindowTo;
}

void Manager::checkRequired(const base::Context& c, const std::string& token, const std::string& channel) {
  std::vector<std::pair<std::string, std::string>> pending;
  {
    base::Lock lk(mu);
    for (const auto& g : catalogue.games) {
      const library::Install* rec = installs.find(*g.Product);
      if (!rec || rec->Version.empty() || !g.Latest) continue;
      if (base::CompareVersions(g.Latest->Version, rec->Version) > 0) pending.emplace_back(*g.Product, rec->Version);
    }
  }
  for (const auto& [product, version] : pending) {
    auto info = gameClient(product, version, token).CheckUpdate(c, cfg.Platform, channel);
    if (!info) continue;
    base::Lock lk(mu);
    // The answer is about the version that was asked for: a game removed, or
    // updated or adopted anew with another version during the call, keeps no mark.
    const library::Install* rec = installs.find(product);
    if (!rec || rec->Version != version) continue;
    catalogue.required[product] = info->Required;
  }
}

UpdateAllResult Manager::UpdateAll() {
  std::vector<std::string> due;
  {
    base::Lock lk(mu);
    for (const auto& g : catalogue.games) {
      const std::string& product = *g.Product;
      const library::Install* rec = installs.find(product);
      if (!rec || !hasNewer(&g, rec) || !g.Owns.value_or(false)) continue;
      if (jobs.table.contains(product) || play.busy(product)) continue;
      due.push_back(product);
    }
  }
  UpdateAllResult out;
  for (const auto& product : due) {
    auto r = install(product, false);
    if (r) out.Count++;
    else if (!out.Err) out.Err = r.error();
  }
  return out;
}

base::Result<void> Manager::SetGameUpdateMode(const std::string& product, const std::string& mode) {
  if (!parseUpdateMode(mode)) return base::fail(msg::kUnknownSetting);
  {
    base::Lock lk(mu);
    auto it = installs.records.find(product);
    if (it == installs.records.end()) return base::fail(msg::kNotInstalled);
    it->second.UpdateMode = mode;
  }
  TRY_VOID(saveInstalls());
  changed();
  go([this](const base::Context&) { autoUpdate(); });
  return {};
}

base::Result<void> Manager::UpdateAndLaunch(const std::string& product) {
  bool needsUpdate;
  {
    base::Lock lk(mu);
    needsUpdate = hasNewer(gameLocked(product), installs.find(product));
    if (auto j = jobs.table.find(product); j != jobs.table.end()) {
      j->second.pub.LaunchAfter = true;
      lk.unlock();
      changed();
      return {};
    }
  }
  if (needsUpdate) return install(product, true);
  return Launch(product);
}

}  // namespace library
