// Small file helpers that every subsystem shares: the one owner of a file
// descriptor, the one loop that writes a buffer whole, and tree removal whose
// failure is an error like any other.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/os_file.h"

namespace base {

// Owns an open file descriptor and closes it at the end of its life. Where the
// result of close matters (a file that was written), call close() and check it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the old descriptor (ignoring its result) and takes the new one.
  void reset(int fd = -1);
  // Closes now; the error names path. The descriptor is gone either way.
  [[nodiscard]] Result<void> close(std::string_view path);

 private:
  int fd_ = -1;
};

// Writes all of data, continuing after short writes and interruptions; the error
// names path.
[[nodiscard]] Result<void> writeAll(int fd, std::string_view data, std::string_view path);

// Reads at most limit bytes (0: all) of the plain file at path, following a link
// at its end or not: a FIFO or device does not block, and anything but a plain
// file is refused. A missing file gives a not_found error.
[[nodiscard]] Result<std::string> readRegularFile(const std::filesystem::path& path, Links links, size_t limit);

// Reads a small file that someone else may have put there: a link is not followed,
// a FIFO or device does not block, anything but a plain file is refused, and so is
// a file of more than maxBytes (also one that grows past it while being read). A
// missing file gives a not_found error.
[[nodiscard]] Result<std::string> readPlainFile(const std::filesystem::path& path, size_t maxBytes);

// Removes the path with everything below it; a missing path is no error. The
// error says what could not be removed.
[[nodiscard]] Result<void> removeTree(const std::filesystem::path& path);

// The error e; when the clean-up after it failed as well, e with that failure added
// to its text ("…; Aufräumen fehlgeschlagen: …") and e kept as its cause.
[[nodiscard]] Error withCleanup(Error e, const Result<void>& cleanup);

}  // namespace base
