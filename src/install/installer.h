// Replacing one game installation by a new version: unpack into a staging folder,
// mark it complete, then swap the game folder's top-level items one by one, each
// old item going into a time-stamped backup, and undo everything if a swap fails.
//
// State folder S (by default Dir/.velkran-update):
//   S/downloads/          package and partial downloads, removed after each apply
//   S/staged/V/           the unpacked package of version V, with S/staged/V/.complete
//   S/backup/T/           the items the last apply replaced (T = YYYYMMDD-HHMMSS, local)
//   S/installed.json      the Installed record of the last apply
//   S/files.json          the files of the last applied version with their digests
//                         (install/digests.h), when its unpacking took them
//   S/apply.json          the Swap record of an apply in progress, or of one that is
//                         in but not yet settled by its caller
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json_record.h"

namespace install {

namespace fs = std::filesystem;

// Content of "installed.json".
struct Installed {
  std::string Version;
  std::string Platform;
  std::string InstalledAt;  // RFC 3339, local zone offset, fractional seconds as needed

  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("version", &Installed::Version), base::field("platform", &Installed::Platform),
                           base::field("installed_at", &Installed::InstalledAt));
  }
};

// Content of "apply.json", written before the first item is swapped and removed
// by Settle once the caller's steps after the apply are done: what Recover needs
// to undo a swap that the end of the program cut short, or to finish one whose
// items were all in.
struct Swap {
  std::string Version;
  std::string Platform;
  std::string Backup;              // the backup folder's name below S/backup
  std::vector<std::string> Names;  // the items being swapped, in swap order
  bool Applied = false;            // every item is in; only the record and the clean-up remain
  // The apply puts the installed version in again (a repair): files the game
  // wrote itself into the swapped folders come back from the backup.
  bool KeepOwn = false;

  static constexpr auto jsonFields() {
    return std::make_tuple(base::field("version", &Swap::Version), base::field("platform", &Swap::Platform),
                           base::field("backup", &Swap::Backup), base::field("names", &Swap::Names),
                           base::field("applied", &Swap::Applied), base::field("keep_own", &Swap::KeepOwn));
  }
};

// Removes a tree; the error says what could not be removed.
using RemoveFunc = std::function<base::Result<void>(const fs::path&)>;

// Renames source to destination; across volumes (EXDEV; on Windows error 17) it copies the tree
// and removes the source with remove instead. When that removal fails part way,
// the source is made whole again from the copy and the copy is dropped, so a
// failed move leaves the item where it was.
[[nodiscard]] base::Result<void> moveTree(const fs::path& src, const fs::path& dst,
                                          const RemoveFunc& remove = base::removeTree);

// The state folder a product's install gets by default: empty, that is inside the
// install folder itself.
std::string DefaultStateDir(const std::string& product);

using MoveFunc = std::function<base::Result<void>(const fs::path&, const fs::path&)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// A small value made for each use; one task at a time.
struct Installer {
  fs::path Dir;       // the game folder
  fs::path StateDir;  // empty: Dir/.velkran-update

  // Every move of the swap and its undo goes through this; tests put a failing
  // move in its place.
  MoveFunc moveTree = [](const fs::path& src, const fs::path& dst) { return install::moveTree(src, dst); };
  // Every removal of a staged version, a backup or the downloads.
  RemoveFunc removeTree = base::removeTree;
  // The backup folder's time stamp and installed_at.
  Clock now = [] { return std::chrono::system_clock::now(); };

  // The state folder joined with the elements.
  template <class... Parts>
  fs::path state(const Parts&... parts) const {
    fs::path p = StateDir.empty() ? Dir / ".velkran-update" : StateDir;
    ((p /= parts), ...);
    return p;
  }

  // Creates the state folder and proves that a file can be made in it.
  [[nodiscard]] base::Result<void> Writable() const;
  // Puts right an apply that the end of the program cut short. In the middle of
  // the swap: the game folder holds the old version again and the staged version
  // is whole and complete, ready for another Apply. After the last item: records
  // the version and cleans up as the apply would have, and returns the swap
  // record, which stays until Settle: the caller's steps after the apply are due.
  // Nothing to do without "apply.json". Stage and Apply call it first (and settle
  // what it returns); the Manager calls it at start-up before it reads any game
  // folder.
  [[nodiscard]] base::Result<std::optional<Swap>> Recover() const;
  // Removes the record of an apply that is in, once the caller's steps after it
  // are done. A swap still in progress stays recorded.
  [[nodiscard]] base::Result<void> Settle() const;
  // Unpacks the package into a fresh S/staged/V with the list of its files and
  // their digests; nothing stays behind on failure (if the clean-up fails, the
  // error says so).
  [[nodiscard]] base::Result<fs::path> Stage(const fs::path& pkg, const std::string& version) const;
  [[nodiscard]] base::Result<void> MarkComplete(const std::string& version) const;
  // Swaps the complete staged version V into Dir with a backup; on failure the old
  // version is whole again and V stays staged for another try. A clean-up that
  // fails after a successful swap does not fail the apply; it is logged. After a
  // successful apply the swap record stays for the caller to Settle. The staged
  // version's file list becomes S/files.json. When V is the version installed
  // already, the files that the game wrote into the swapped folders (the ones
  // V's list does not name) are put back from the backup, so a repair keeps them.
  [[nodiscard]] base::Result<void> Apply(const std::string& version, const std::string& platform) const;
  // The version of the last apply, empty when none is recorded or readable.
  std::string InstalledVersion() const;
  // Removes every backup but keep, and the downloads; the error names every
  // removal that failed.
  [[nodiscard]] base::Result<void> cleanup(const fs::path& keep) const;
};

}  // namespace install
