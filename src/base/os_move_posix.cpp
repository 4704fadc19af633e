#include "base/os_move.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace base {

Result<Renamed> renameItem(const std::filesystem::path& src, const std::filesystem::path& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return Renamed::done;
  int err = errno;
  if (err == EXDEV) return Renamed::otherVolume;
  return fail(Error::errnoError("rename", fmt::format("{} {}", src.native(), dst.native()), err));
}

}  // namespace base
