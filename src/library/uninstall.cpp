// Removing a game from the library: its record, its managed folder (or the link
// to it), and its state folder.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/utf8_path.h"
#include "base/os_file.h"
#include "base/os_folders.h"
#include "base/paths.h"
#include "install/managed.h"
#include "library/gamefiles.h"
#include "library/manager.h"
#include "library/messages.h"

namespace library {

namespace fs = std::filesystem;

base::Result<Removal> Manager::Uninstall(const std::string& product) {
  library::Install rec;
  {
    base::Lock lk(mu);
    const library::Install* found = installs.find(product);
    if (!found) return base::fail(msg::kNotInstalled);
    if (installs.removing.contains(product)) return base::fail(msg::kBeingRemoved);
    if (play.busy(product)) return base::fail(msg::kQuitGameFirst);
    if (jobs.table.contains(product)) return base::fail(msg::kWaitForDownload);
    if (fileChecks.running(product)) return base::fail(msg::kCheckRunning);
    rec = *found;
    // From here until the record is gone, no launch, install or update begins,
    // and no re-read of the versions starts on the folder. One that is looking
    // at it already (and may write the marker back) finishes first.
    installs.removing.insert(product);
    while (installs.reading.contains(product)) readDone.wait(mu);
    // A folder that goes must not be held open by the measuring walk: it is
    // stopped, and the removal goes on once it has let go.
    if (rec.Managed && sizes.measuring == product) {
      if (sizes.stopMeasuring) sizes.stopMeasuring();
      while (sizes.measuring == product) readDone.wait(mu);
    }
  }
  auto done = [&] {
    base::Lock lk(mu);
    installs.removing.erase(product);
  };
  Removal what = Removal::forgotten;
  if (rec.Managed) {
    if (auto safe = safeToRemove(rec); !safe) {
      done();
      return base::fail(safe.error());
    }
    std::string d = base::hostClean(rec.Dir);
    std::error_code ec;
    const fs::path dir = base::pathFromUtf8(d);
    if (auto i = base::pathInfo(dir); i && i->type == base::FileInfo::Type::link) {
      // The game folder is a link to a folder elsewhere: only the link goes.
      fs::remove(dir, ec);
      what = Removal::linkRemoved;
    } else {
      fs::remove_all(dir, ec);
      what = Removal::deleted;
    }
    if (ec) {
      done();
      return base::fail(base::Error::sys(msg::cannotDeleteFolder(d, ec.message()), ec));
    }
  } else {
    (void)install::RemoveAppMarker(base::pathFromUtf8(rec.Dir));
  }
  if (std::string state = cfg.StateDir(product); !state.empty()) {
    std::error_code ec;
    fs::remove_all(base::pathFromUtf8(state), ec);
  }
  {
    base::Lock lk(mu);
    installs.records.erase(product);
    sizes.known.erase(product);
    jobs.failed.erase(product);
    catalogue.required.erase(product);
  }
  auto saved = saveInstalls();
  done();
  changed();
  measureLater("");
  if (!saved) return base::fail(saved.error());
  return what;
}

base::Result<void> safeToRemove(const library::Install& rec) {
  std::string d = base::hostClean(rec.Dir);
  std::string slashed = d;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  size_t pieces = static_cast<size_t>(std::count(slashed.begin(), slashed.end(), '/')) + 1;
  if (!base::hostIsAbs(d) || base::utf8(base::pathFromUtf8(d).filename()) != rec.Product || pieces < 3)
    return base::fail(msg::unsafeToDeleteByHand(d));
  if (std::string home = base::homeFolder(); !home.empty() && base::hostClean(home) == d)
    return base::fail(msg::unsafeToDelete(d));
  // A folder that cannot be examined for another reason than its absence goes on
  // to the signs of an install.
  if (auto i = base::pathInfo(base::pathFromUtf8(d)); i && i->type == base::FileInfo::Type::missing) return {};
  if (auto i = base::pathInfo(base::pathFromUtf8(d) / ".velkran-update"); i && i->type != base::FileInfo::Type::missing)
    return {};
  if (FindGameConfig(d, rec.Entries)) return {};
  return base::fail(msg::notOurFolder(d));
}

}  // namespace library
