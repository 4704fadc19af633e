#include "base/os_move.h"

#include <windows.h>

#include "base/utf8_path.h"
#include "base/win32_text.h"

namespace base {

Result<Renamed> renameItem(const std::filesystem::path& src, const std::filesystem::path& dst) {
  // No MOVEFILE_COPY_ALLOWED: a move to another drive is reported (error 17) and
  // done by the caller's copy, which can put things back when it fails.
  if (::MoveFileExW(src.c_str(), dst.c_str(), 0)) return Renamed::done;
  DWORD err = ::GetLastError();
  if (err == ERROR_NOT_SAME_DEVICE) return Renamed::otherVolume;
  return fail(win32::error("rename", utf8(src) + " " + utf8(dst), err));
}

}  // namespace base
