// What the library asks of the disk beside the game folders themselves: the
// nearest folder that exists, and the room left on its volume.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "base/paths.h"
#include "library/manager.h"

namespace library {

namespace fs = std::filesystem;

std::string existingParent(const std::string& path) {
  std::string p = base::hostClean(path);
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
    std::string parent = fs::path(p).parent_path().string();
    // A relative name without folders lies in the working folder.
    if (parent.empty()) return ".";
    if (parent == p) return p;
    p = parent;
  }
}

uint64_t freeBytes(const std::string& dir) {
  struct statvfs vs;
  if (::statvfs(existingParent(dir).c_str(), &vs) != 0) return 0;
  return static_cast<uint64_t>(vs.f_bavail) * static_cast<uint64_t>(vs.f_frsize);
}

}  // namespace library
