#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <unistd.h>

#include <fmt/format.h>

#include "base/utf8_path.h"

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

Result<std::string> readRegularFile(const std::filesystem::path& path, Links links, size_t limit) {
  TRY(f, File::openRead(path, links));
  TRY(plain, f.isPlainFile());
  if (!plain) return fail(fmt::format("{} ist keine gewöhnliche Datei.", utf8(path)));
  std::string out;
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    if (limit && limit - out.size() < want) want = limit - out.size();
    if (want == 0) break;
    TRY(n, f.read(buf, want));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<std::string> readPlainFile(const std::filesystem::path& path, size_t maxBytes) {
  // One byte more than allowed is read, so that a larger file (also one that
  // grew while being read) is noticed.
  auto out = readRegularFile(path, Links::refuse, maxBytes + 1);
  if (out && out->size() > maxBytes) return fail(fmt::format("{} ist größer als {} Bytes.", utf8(path), maxBytes));
  return out;
}

Result<void> removeTree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(Error::sys(fmt::format("remove {}: {}", utf8(path), ec.message()), ec));
  return {};
}

Error withCleanup(Error e, const Result<void>& cleanup) {
  if (cleanup) return e;
  return e.withText(fmt::format("{}; Aufräumen fehlgeschlagen: {}", e.message(), cleanup.error().message()));
}

}  // namespace base
