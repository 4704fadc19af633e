#include "base/os_disk.h"

#include <windows.h>

#include "base/paths.h"
#include "base/utf8_path.h"
#include "base/win32_text.h"

namespace base {

std::string nearestExisting(std::string_view dir) {
  std::string p = hostClean(dir);
  for (;;) {
    if (::GetFileAttributesW(win32::widen(p).c_str()) != INVALID_FILE_ATTRIBUTES) return p;
    std::string parent = utf8(pathFromUtf8(p).parent_path());
    if (parent.empty()) return ".";
    if (parent == p) return p;
    p = parent;
  }
}

uint64_t freeBytes(std::string_view dir) {
  // The first of the three figures: what this user may still use.
  ULARGE_INTEGER available{};
  std::wstring folder = win32::widen(nearestExisting(dir));
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return 0;
  return available.QuadPart;
}

bool isQuotaExceeded(const std::error_code& ec) {
  constexpr int kDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, which MinGW-w64 lacks
  return ec.category() == std::system_category() && ec.value() == kDiskQuotaExceeded;
}

}  // namespace base
