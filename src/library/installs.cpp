// The install table: its records, the file they are saved in, and the re-read of
// each game's installed version from its folder.
#include <filesystem>

#include "base/utf8_path.h"
#include "base/state_file.h"
#include "install/installer.h"
#include "install/managed.h"
#include "library/gamefiles.h"
#include "library/manager.h"

namespace library {

namespace fs = std::filesystem;

const library::Install* InstallTable::find(const std::string& product) const {
  auto it = records.find(product);
  return it == records.end() ? nullptr : &it->second;
}

std::optional<library::Install> Manager::InstallInfo(const std::string& product) {
  base::Lock lk(mu);
  const library::Install* rec = installs.find(product);
  if (!rec) return std::nullopt;
  return *rec;
}

base::Result<void> Manager::saveInstalls() {
  // The copy and its write happen under one save lock: a save that copied an
  // older table can never write after one that copied a newer table.
  base::Lock saving(installsSaveMu_);
  std::vector<library::Install> list;
  {
    base::Lock lk(mu);
    for (const auto& [product, rec] : installs.records) list.push_back(rec);
  }
  return base::writeJSON(base::pathFromUtf8(cfg.ConfigDir) / "installs.json", list, 0600);
}

void Manager::syncInstalls() {
  std::vector<library::Install> copies;
  {
    base::Lock lk(mu);
    for (const auto& [product, rec] : installs.records) copies.push_back(rec);
  }
  for (const auto& rec : copies) {
    {
      base::Lock lk(mu);
      // A game that is being removed, or whose record went or changed since the
      // copy, is left alone: its folder may be on its way out, and a marker
      // written now would be left behind in it.
      const library::Install* now = installs.find(rec.Product);
      if (!now || !(*now == rec) || installs.removing.contains(rec.Product)) continue;
      installs.reading[rec.Product]++;
    }
    std::string version;
    auto gc = FindGameConfig(rec.Dir, rec.Entries);
    if (gc && gc->Config.Product == rec.Product && std::regex_match(gc->Config.Version, versionPattern())) {
      version = gc->Config.Version;
    } else {
      std::string v = installerFor(rec.Product, rec.Dir).InstalledVersion();
      if (std::regex_match(v, versionPattern())) version = v;
    }
    std::error_code ec;
    if (!fs::is_directory(base::pathFromUtf8(rec.Dir), ec)) {
      version.clear();
    } else if (!version.empty() && !install::AppManaged(base::pathFromUtf8(rec.Dir))) {
      (void)install::WriteAppMarker(base::pathFromUtf8(rec.Dir), rec.Product);
    }
    {
      base::Lock lk(mu);
      if (--installs.reading[rec.Product] == 0) installs.reading.erase(rec.Product);
      // A record that changed while the disk was read (a job applied a version,
      // the game was adopted anew) is newer than what was read.
      auto it = installs.records.find(rec.Product);
      if (it != installs.records.end() && it->second == rec) it->second.Version = version;
    }
    readDone.notifyAll();
    // Another version on disk (the game updated itself, the folder came back)
    // makes its size stale: it is measured anew.
    if (!version.empty() && version != rec.Version) measureLater(rec.Product);
  }
}

}  // namespace library
