#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "install/managed.h"
#include "library/gamefiles.h"
#include "library/manager.h"

namespace library {

namespace fs = std::filesystem;

base::Result<void> Manager::AddExisting(const std::string& product, const std::string& path) {
  if (!validProduct(product) || path.empty()) return base::fail("Unbekanntes Spiel.");
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return base::fail(base::Error::sys("velkran: " + path + ": " + ec.message(), ec));
  std::string full = base::hostClean(abs.string());
  std::string dir = full;
  std::vector<std::string> entries;
  if (base::toLowerASCII(full).ends_with(".app")) {
    // An application bundle was picked: its folder is the game folder.
    fs::path p(full);
    dir = p.parent_path().string();
    entries = {p.filename().string()};
  }
  auto found = FindGameConfig(dir, entries);
  if (!found) return base::fail("In diesem Ordner ist keine Installation zu finden (velkran.json fehlt).");
  if (found->Config.Product != product)
    return base::fail(fmt::format("Dieser Ordner enthält ein anderes Spiel ({}).", found->Config.Product));
  if (!std::regex_match(found->Config.Version, versionPattern()))
    return base::fail("Die installierte Version lässt sich nicht lesen.");
  if (entries.empty()) entries = topEntries(dir);
  {
    base::Lock lk(mu);
    if (installs.contains(product)) return base::fail("Das Spiel ist schon installiert.");
    library::Install rec;
    rec.Product = product;
    const service::Game* g = gameLocked(product);
    rec.Title = g ? g->Title : product;
    rec.Dir = dir;
    rec.Managed = false;
    rec.Entries = entries;
    rec.Version = found->Config.Version;
    rec.Platform = cfg.Platform;
    rec.InstalledAt = base::UtcTime{std::chrono::system_clock::now()};
    installs[product] = std::move(rec);
    // A removal that begins now waits until the marker is written, so that it
    // cannot be written back after the removal took it away.
    reading[product]++;
  }
  (void)install::WriteAppMarker(dir, product);
  {
    base::Lock lk(mu);
    if (--reading[product] == 0) reading.erase(product);
  }
  readDone.notifyAll();
  TRY_VOID(saveInstalls());
  changed();
  go([this](const base::Context&) { autoUpdate(); });
  return {};
}

base::Result<Removal> Manager::Uninstall(const std::string& product) {
  library::Install rec;
  {
    base::Lock lk(mu);
    auto it = installs.find(product);
    if (it == installs.end()) return base::fail("Das Spiel ist nicht installiert.");
    if (removing.contains(product)) return base::fail("Das Spiel wird gerade entfernt.");
    if (busyPlayingLocked(product)) return base::fail("Bitte beende das Spiel zuerst.");
    if (jobs.contains(product)) return base::fail("Bitte warte, bis der Download fertig ist, oder brich ihn ab.");
    rec = it->second;
    // From here until the record is gone, no launch, install or update begins,
    // and no re-read of the versions starts on the folder. One that is looking
    // at it already (and may write the marker back) finishes first.
    removing.insert(product);
    while (reading.contains(product)) readDone.wait(mu);
  }
  auto done = [&] {
    base::Lock lk(mu);
    removing.erase(product);
  };
  Removal what = Removal::forgotten;
  if (rec.Managed) {
    if (auto safe = safeToRemove(rec); !safe) {
      done();
      return base::fail(safe.error());
    }
    std::string d = base::hostClean(rec.Dir);
    struct stat st;
    std::error_code ec;
    if (::lstat(d.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The game folder is a link to a folder elsewhere: only the link goes.
      fs::remove(d, ec);
      what = Removal::linkRemoved;
    } else {
      fs::remove_all(d, ec);
      what = Removal::deleted;
    }
    if (ec) {
      done();
      return base::fail(base::Error::sys(
          "Der Spielordner lässt sich nicht ganz löschen (läuft das Spiel noch?): " + d + ": " + ec.message(), ec));
    }
  } else {
    (void)install::RemoveAppMarker(rec.Dir);
  }
  if (std::string state = cfg.StateDir(product); !state.empty()) {
    std::error_code ec;
    fs::remove_all(state, ec);
  }
  {
    base::Lock lk(mu);
    installs.erase(product);
    failed.erase(product);
    required.erase(product);
  }
  auto saved = saveInstalls();
  done();
  changed();
  if (!saved) return base::fail(saved.error());
  return what;
}

base::Result<void> safeToRemove(const library::Install& rec) {
  std::string d = base::hostClean(rec.Dir);
  std::string slashed = d;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  size_t pieces = static_cast<size_t>(std::count(slashed.begin(), slashed.end(), '/')) + 1;
  if (!base::hostIsAbs(d) || fs::path(d).filename().string() != rec.Product || pieces < 3)
    return base::fail(fmt::format(
        "Der Ordner {} wird aus Sicherheitsgründen nicht gelöscht – bitte von Hand entfernen.", d));
  if (const char* home = std::getenv("HOME"); home && *home && base::hostClean(home) == d)
    return base::fail(fmt::format("Der Ordner {} wird aus Sicherheitsgründen nicht gelöscht.", d));
  struct stat st;
  if (::lstat(d.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (::lstat((fs::path(d) / ".velkran-update").c_str(), &st) == 0) return {};
  if (FindGameConfig(d, rec.Entries)) return {};
  return base::fail(fmt::format(
      "Der Ordner {} sieht nicht wie eine Installation der Velkran-App aus und wird nicht gelöscht.", d));
}

}  // namespace library
