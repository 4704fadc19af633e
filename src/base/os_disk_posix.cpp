#include "base/os_disk.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>

#include "base/paths.h"

namespace base {

std::string nearestExisting(std::string_view dir) {
  std::string p = hostClean(dir);
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
    std::string parent = std::filesystem::path(p).parent_path().string();
    // A relative name without folders lies in the working folder.
    if (parent.empty()) return ".";
    if (parent == p) return p;
    p = parent;
  }
}

uint64_t freeBytes(std::string_view dir) {
  struct statvfs vs;
  if (::statvfs(nearestExisting(dir).c_str(), &vs) != 0) return 0;
  return static_cast<uint64_t>(vs.f_bavail) * static_cast<uint64_t>(vs.f_frsize);
}

bool isQuotaExceeded(const std::error_code& ec) {
  return ec.value() == EDQUOT &&
         (ec.category() == std::generic_category() || ec.category() == std::system_category());
}

}  // namespace base
