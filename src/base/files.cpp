#include "base/files.h"

#include <cerrno>

#include <unistd.h>

#include <fmt/format.h>

namespace base {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> Fd::close(std::string_view path) {
  int fd = release();
  if (fd < 0) return {};
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(fd) != 0) return fail(Error::errnoError("close", path, errno));
  return {};
}

Result<void> writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::errnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> removeTree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(Error::sys(fmt::format("remove {}: {}", path.string(), ec.message()), ec));
  return {};
}

Error withCleanup(Error e, const Result<void>& cleanup) {
  if (cleanup) return e;
  return e.withText(fmt::format("{}; Aufräumen fehlgeschlagen: {}", e.message(), cleanup.error().message()));
}

}  // namespace base
