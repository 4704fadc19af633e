#include <fmt/format.h>

#include "base/utf8_path.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/state_file.h"
#include "base/version.h"
#include "install/installer.h"
#include "install/managed.h"
#include "library/gamefiles.h"
#include "library/launch.h"
#include "library/manager.h"
#include "library/messages.h"

namespace library {

namespace fs = std::filesystem;

base::Result<void> Manager::runJob(const base::Context& run, const std::string& product) {
  std::optional<service::Release> rel;
  std::optional<library::Install> rec;
  std::string title = product, tok, libraryDir;
  bool repair = false;
  {
    base::Lock lk(mu);
    if (const service::Game* g = gameLocked(product)) {
      if (!g->Title.empty()) title = g->Title;
      if (g->Latest && !g->Latest->File.empty()) rel = g->Latest->toRelease();
    }
    if (const library::Install* r = installs.find(product)) rec = *r;
    tok = signIn.saved.Token;
    libraryDir = settings.LibraryDir;
    if (auto j = jobs.table.find(product); j != jobs.table.end()) repair = j->second.repair;
  }
  if (tok.empty()) return base::fail(msg::kSignInFirst);
  if (!rel) return base::fail(msg::kNoReleaseForSystem);

  // A job that ends before it began (Close, Cancel) leaves no trace on disk.
  TRY_VOID(run.check());

  std::string target = rec ? rec->Dir : base::utf8(base::pathFromUtf8(libraryDir) / base::pathFromUtf8(product));
  bool managed = rec ? rec->Managed : true;
  std::string installedVersion = rec ? rec->Version : "";
  install::Installer inst = installerFor(product, target);

  if (auto r = base::makeDirs(base::pathFromUtf8(target), 0755); !r)
    return base::fail(r.error().withText(msg::cannotMakeLibraryDir(r.error().message())));
  if (auto r = inst.Writable(); !r)
    return base::fail(r.error().withText(msg::libraryDirNotWritable(target)));
  uint64_t free = cfg.FreeBytes(target);
  uint64_t need = static_cast<uint64_t>(rel->Size) * 4;
  if (free != 0 && free < need)
    return base::fail(msg::tooLittleSpace(base::humanBytes(static_cast<int64_t>(std::min<uint64_t>(free, INT64_MAX))),
                                          base::humanBytes(static_cast<int64_t>(std::min<uint64_t>(need, INT64_MAX)))));
  auto keys = keysFor(product, rec ? &*rec : nullptr);
  if (keys.empty()) return base::fail(msg::unknownKey(title));
  {
    base::Lock lk(mu);
    if (auto j = jobs.table.find(product); j != jobs.table.end()) j->second.pub.Total = rel->Size;
  }

  service::Client client = gameClient(product, installedVersion, tok);
  if (repair) {
    // The download takes only newer releases; a repair takes the installed one
    // too, and still never an older one.
    if (base::CompareVersions(rel->Version, installedVersion) < 0) return base::fail(msg::kRepairNotOffered);
    client.Version.clear();
  }
  auto pkg = service::Download(
      client, run, rel, cfg.Platform, inst.state("downloads"), keys,
      [this, &product](int64_t done, int64_t total) { progress(product, done, total); }, cfg.RetrySleep);
  if (!pkg) return base::fail(pkg.error());
  TRY_VOID(run.check());

  setPhase(product, Phase::unpacking);
  auto staged = inst.Stage(*pkg, rel->Version);
  if (!staged)
    return base::fail(staged.error().withText(msg::cannotUnpack(staged.error().message())));
  std::vector<std::string> entries = topEntries(base::utf8(*staged));
  std::error_code ec;
  if (entries.empty()) {
    fs::remove_all(*staged, ec);
    return base::fail(msg::kEmptyPackage);
  }
  if (auto found = FindGameConfig(base::utf8(*staged), entries);
      found && !found->Config.Product.empty() && found->Config.Product != product) {
    fs::remove_all(*staged, ec);
    return base::fail(msg::packageOfOtherGame(found->Config.Product));
  }
  TRY_VOID(inst.MarkComplete(rel->Version));
  TRY_VOID(run.check());

  setPhase(product, Phase::applying);
  {
    base::Lock lk(mu);
    if (play.busy(product))
      return base::fail(msg::kUpdateNextTime);
  }
  TRY_VOID(inst.Apply(rel->Version, cfg.Platform));

  library::Install fresh;
  fresh.Product = product;
  fresh.Title = title;
  fresh.Dir = target;
  fresh.Managed = managed;
  fresh.Entries = std::move(entries);
  fresh.Version = rel->Version;
  fresh.Platform = cfg.Platform;
  return afterApply(inst, std::move(fresh), rec.has_value());
}

install::Installer Manager::installerFor(const std::string& product, const std::string& dir) const {
  install::Installer inst;
  inst.Dir = base::pathFromUtf8(dir);
  inst.StateDir = base::pathFromUtf8(cfg.StateDir(product));
  return inst;
}

base::Result<void> Manager::afterApply(const install::Installer& inst, library::Install fresh, bool hadRecord) {
  const std::string product = fresh.Product, target = fresh.Dir;
  if (cfg.OS != "windows" && cfg.OS != "darwin") {
    // Packages made on systems without execute bits would leave the program
    // unstartable here.
    auto launch = resolveLaunch(fresh, cfg.OS);
    std::error_code ec;
    constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    fs::path program = launch ? base::pathFromUtf8(*launch) : fs::path();
    fs::file_status st = launch ? fs::status(program, ec) : fs::file_status();
    if (launch && !ec && fs::is_regular_file(st) && (st.permissions() & exec) == fs::perms::none)
      fs::permissions(program, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  }
  if (cfg.AfterInstall) cfg.AfterInstall(target, fresh.Entries);
  (void)install::WriteAppMarker(base::pathFromUtf8(target), product);
  {
    base::Lock lk(mu);
    // The game was removed while the job ran: its record stays gone, and so does
    // what is left of the apply.
    if (installs.removing.contains(product) || (hadRecord && !installs.records.contains(product))) {
      lk.unlock();
      (void)inst.Settle();
      return base::fail(msg::kRemovedWhileUpdating);
    }
    fresh.InstalledAt = base::UtcTime{std::chrono::system_clock::now()};
    if (const library::Install* old = installs.find(product)) fresh.UpdateMode = old->UpdateMode;
    installs.records[product] = std::move(fresh);
    catalogue.required.erase(product);
  }
  TRY_VOID(saveInstalls());
  // Until here an end of the program has the next start-up take these steps again.
  if (auto r = inst.Settle(); !r)
    base::logLine("Aufräumen nach dem Einspielen fehlgeschlagen: " + r.error().message());
  return {};
}

}  // namespace library
