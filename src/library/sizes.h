// How much room each installed game takes on disk, and how much is left on the
// games folder's volume. Both are measured on a background task and kept here;
// the page only ever sees figures that are already known.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "library/types.h"

namespace library {

// The bytes of the files and links below root, each counted once and as itself:
// a link is never followed (its own length counts), a file with several names
// counts once, and a folder reached again (a bind mount of a folder above it)
// is not walked twice. root itself may be a link to the game's folder. Folders
// that cannot be read are left out; an unreadable root is an error, and so is
// the end of c (checked every few hundred entries).
[[nodiscard]] base::Result<int64_t> DiskUsage(const base::Context& c, const std::string& root);

// The folder or bundle whose size is the game's: the game folder, or for a game
// adopted by picking its application bundle, that bundle (the folder around it
// is the player's own).
std::string measuredRoot(const library::Install& rec);

// A measurement belongs to the install it was taken of: a new version, a new
// adoption or a new folder makes it stale. The update mode does not count.
bool sameInstall(const library::Install& a, const library::Install& b);

// The figures and the queue of the measuring task (sizes.cpp); guarded by the
// Manager's mutex like the other parts.
struct SizeTable {
  struct Known {
    int64_t bytes = 0;
    library::Install of;  // the record it was measured for
  };
  std::map<std::string, Known> known;
  // Games waiting to be measured, in order; the task also reads the free space
  // each time the queue runs empty.
  std::vector<std::string> queue;
  bool walking = false;
  // The game whose folder is being walked right now, and how to stop that walk:
  // a removal stops it and waits until it has let go of the folder (Windows
  // cannot delete a folder while a walk holds it open).
  std::string measuring;
  base::CancelFunc stopMeasuring;
  // The free space of the games folder's volume, for the folder it was read for.
  uint64_t libraryFree = 0;
  std::string freeFor;

  // The game's size on disk if it was measured for exactly this record, else 0.
  int64_t of(const library::Install* rec) const;
};

}  // namespace library
