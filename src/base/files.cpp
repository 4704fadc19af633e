#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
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

Result<std::string> readRegularFile(const std::filesystem::path& path, int openFlags, size_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | openFlags));
  if (!f.valid()) return fail(Error::errnoError("open", path.string(), errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(Error::errnoError("stat", path.string(), errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} ist keine gewöhnliche Datei.", path.string()));
  std::string out;
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    if (limit && limit - out.size() < want) want = limit - out.size();
    if (want == 0) break;
    ssize_t n = ::read(f.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::errnoError("read", path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> readPlainFile(const std::filesystem::path& path, size_t maxBytes) {
  // One byte more than allowed is read, so that a larger file (also one that
  // grew while being read) is noticed.
  auto out = readRegularFile(path, O_NOFOLLOW, maxBytes + 1);
  if (out && out->size() > maxBytes) return fail(fmt::format("{} ist größer als {} Bytes.", path.string(), maxBytes));
  return out;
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
