#include "base/version.h"
#include "library/manager.h"

namespace library {

namespace {
// The update mode in force for an install: its own, else the settings'.
const std::string& effectiveMode(const library::Install& rec, const library::Settings& s) {
  return rec.UpdateMode == "auto" || rec.UpdateMode == "ask" ? rec.UpdateMode : s.UpdateMode;
}
}  // namespace

void Manager::autoUpdate() {
  std::vector<std::string> due;
  {
    base::Lock lk(mu);
    if (saved.Token.empty()) return;
    bool open = inWindowLocked(cfg.WallNow());
    for (const auto& g : games) {
      const std::string& product = *g.Product;
      auto it = installs.find(product);
      if (it == installs.end() || !hasNewer(&g, &it->second) || !g.Owns.value_or(false)) continue;
      if (effectiveMode(it->second, settings) != "auto" || !open) continue;
      if (busyPlayingLocked(product) || jobs.contains(product) || failed.contains(product) ||
          removing.contains(product))
        continue;
      due.push_back(product);
    }
  }
  for (const auto& product : due) (void)install(product, false);
}

void Manager::checkRequired(const base::Context& c, const std::string& token, const std::string& channel) {
  std::vector<std::pair<std::string, std::string>> pending;
  {
    base::Lock lk(mu);
    for (const auto& g : games) {
      auto it = installs.find(*g.Product);
      if (it == installs.end() || it->second.Version.empty() || !g.Latest) continue;
      if (base::CompareVersions(g.Latest->Version, it->second.Version) > 0)
        pending.emplace_back(*g.Product, it->second.Version);
    }
  }
  for (const auto& [product, version] : pending) {
    auto info = gameClient(product, version, token).CheckUpdate(c, cfg.Platform, channel);
    if (!info) continue;
    base::Lock lk(mu);
    // The answer is about the version that was asked for: a game removed, or
    // updated or adopted anew with another version during the call, keeps no mark.
    auto it = installs.find(product);
    if (it == installs.end() || it->second.Version != version) continue;
    required[product] = info->Required;
  }
}

UpdateAllResult Manager::UpdateAll() {
  std::vector<std::string> due;
  {
    base::Lock lk(mu);
    for (const auto& g : games) {
      const std::string& product = *g.Product;
      auto it = installs.find(product);
      if (it == installs.end() || !hasNewer(&g, &it->second) || !g.Owns.value_or(false)) continue;
      if (jobs.contains(product) || busyPlayingLocked(product)) continue;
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
  if (!mode.empty() && mode != "auto" && mode != "ask") return base::fail("Unbekannte Einstellung.");
  {
    base::Lock lk(mu);
    auto it = installs.find(product);
    if (it == installs.end()) return base::fail("Das Spiel ist nicht installiert.");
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
    auto it = installs.find(product);
    needsUpdate = it != installs.end() && hasNewer(gameLocked(product), &it->second);
    if (auto j = jobs.find(product); j != jobs.end()) {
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
