// Checking a managed game's folder against the file list of its install, and
// repairing it by installing the same version again through the normal job.
#include "install/digests.h"
#include "base/utf8_path.h"
#include "install/installer.h"
#include "library/manager.h"
#include "library/messages.h"

namespace library {

base::Result<void> Manager::CheckFiles(const std::string& product) {
  if (!validProduct(product)) return base::fail(msg::kUnknownGame);
  library::Install rec;
  base::Context run;
  {
    base::Lock lk(mu);
    const library::Install* found = installs.find(product);
    if (!found) return base::fail(msg::kNotInstalled);
    // An adopted folder has no list: the app did not unpack it.
    if (!found->Managed) return base::fail(msg::kCheckOnlyManaged);
    if (installs.removing.contains(product)) return base::fail(msg::kBeingRemoved);
    if (jobs.table.contains(product)) return base::fail(msg::kWaitForDownload);
    if (fileChecks.running(product)) return {};
    rec = *found;
    auto [c, cancel] = base::withCancel(ctx);
    run = c;
    FileChecks::Run& r = fileChecks.runs[product];
    r.pub = FileCheck{.Phase = "pruefen"};
    r.cancel = cancel;
  }
  changed();
  go([this, run, product, rec](const base::Context&) { checkFiles(run, product, rec); });
  return {};
}

void Manager::checkFiles(const base::Context& run, const std::string& product, const library::Install& rec) {
  FileCheck out{.Phase = "fertig"};
  const install::Installer inst = installerFor(product, rec.Dir);
  auto list = install::readDigests(inst.state(install::kDigestsFile));
  // A list of another version than the installed one would report every
  // changed file of the update as damage.
  if (!list || list->Version != rec.Version || inst.InstalledVersion() != rec.Version) {
    out.NoDigests = true;
  } else {
    auto found = install::CheckFolder(base::pathFromUtf8(rec.Dir), *list, run, [this, &product](int64_t done, int64_t total) {
      {
        base::Lock lk(mu);
        if (auto it = fileChecks.runs.find(product); it != fileChecks.runs.end()) {
          it->second.pub.Done = done;
          it->second.pub.Total = total;
        }
      }
      progressChanged();
    });
    if (found) {
      out.Bad = static_cast<int64_t>(found->Bad.size());
      for (const auto& [rel, d] : list->Files) out.Total += d.Size;
      out.Done = out.Total;
    } else if (run.done()) {
      // Ended by EndFileCheck or Close: nothing to show.
      return;
    } else {
      out.Error = userError(found.error()).message();
    }
  }
  base::CancelFunc release;
  {
    base::Lock lk(mu);
    auto it = fileChecks.runs.find(product);
    // EndFileCheck took it away while the last file was compared.
    if (it == fileChecks.runs.end() || run.done()) return;
    it->second.pub = out;
    release = std::exchange(it->second.cancel, nullptr);
  }
  // The check's context has done its work; ending it lets go of its parent.
  if (release) release();
  changed();
}

base::Result<void> Manager::RepairFiles(const std::string& product) { return install(product, false, true); }

void Manager::EndFileCheck(const std::string& product) {
  {
    base::Lock lk(mu);
    auto it = fileChecks.runs.find(product);
    if (it == fileChecks.runs.end()) return;
    if (it->second.cancel) it->second.cancel();
    fileChecks.runs.erase(it);
  }
  changed();
}

}  // namespace library
