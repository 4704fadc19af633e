// Taking a game folder that is already on disk into the library.
#include <filesystem>

#include <fmt/format.h>

#include "base/utf8_path.h"
#include "base/paths.h"
#include "base/text.h"
#include "install/managed.h"
#include "library/gamefiles.h"
#include "library/manager.h"
#include "library/messages.h"

namespace library {

namespace fs = std::filesystem;

base::Result<void> Manager::AddExisting(const std::string& product, const std::string& path) {
  if (!validProduct(product) || path.empty()) return base::fail(msg::kUnknownGame);
  std::error_code ec;
  fs::path abs = fs::absolute(base::pathFromUtf8(path), ec);
  if (ec) return base::fail(base::Error::sys("velkran: " + path + ": " + ec.message(), ec));
  std::string full = base::hostClean(base::utf8(abs));
  std::string dir = full;
  std::vector<std::string> entries;
  if (base::toLowerASCII(full).ends_with(".app")) {
    // An application bundle was picked: its folder is the game folder.
    const fs::path p = base::pathFromUtf8(full);
    dir = base::utf8(p.parent_path());
    entries = {base::utf8(p.filename())};
  }
  auto found = FindGameConfig(dir, entries);
  if (!found) return base::fail(msg::kNoInstallHere);
  if (found->Config.Product != product)
    return base::fail(msg::folderOfOtherGame(found->Config.Product));
  if (!std::regex_match(found->Config.Version, versionPattern()))
    return base::fail(msg::kVersionUnreadable);
  if (entries.empty()) entries = topEntries(dir);
  {
    base::Lock lk(mu);
    if (installs.records.contains(product)) return base::fail(msg::kAlreadyInstalled);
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
    installs.records[product] = std::move(rec);
    // A removal that begins now waits until the marker is written, so that it
    // cannot be written back after the removal took it away.
    installs.reading[product]++;
  }
  (void)install::WriteAppMarker(base::pathFromUtf8(dir), product);
  {
    base::Lock lk(mu);
    if (--installs.reading[product] == 0) installs.reading.erase(product);
  }
  readDone.notifyAll();
  TRY_VOID(saveInstalls());
  changed();
  measureLater(product);
  go([this](const base::Context&) { autoUpdate(); });
  return {};
}

}  // namespace library
