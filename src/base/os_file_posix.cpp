// The POSIX file handle: a descriptor, opened with close-on-exec.
#include "base/os_file.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/state_file.h"

namespace base {

void File::reset() {
  if (h_ != kNone) ::close(static_cast<int>(h_));
  h_ = kNone;
}

// O_EXCL makes an existing path, even a dangling link, an error, so on success the file is new.
// The umask still takes bits from mode; setMode() sets them exactly.
Result<File> File::createNew(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(Error::errnoError("open", path.native(), errno));
  return File(fd, path.native());
}

// With Links::refuse a link as the last path element fails in open itself; links in earlier
// folders are still followed. Folders and devices can open too, so isPlainFile() is the test for a
// regular file.
Result<File> File::openRead(const std::filesystem::path& path, Links links) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(Error::errnoError("open", path.native(), errno));
  return File(fd, path.native());
}

Result<File> File::openReadWrite(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return fail(Error::errnoError("open", path.native(), errno));
  return File(fd, path.native());
}

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo i;
  i.type = S_ISREG(st.st_mode)   ? FileInfo::Type::file
           : S_ISDIR(st.st_mode) ? FileInfo::Type::folder
           : S_ISLNK(st.st_mode) ? FileInfo::Type::link
                                 : FileInfo::Type::other;
  i.size = static_cast<int64_t>(st.st_size);
  i.links = static_cast<uint64_t>(st.st_nlink);
  i.volume = static_cast<uint64_t>(st.st_dev);
  i.index = static_cast<uint64_t>(st.st_ino);
  return i;
}

}  // namespace

Result<FileInfo> File::info() const {
  struct stat st {};
  if (::fstat(static_cast<int>(h_), &st) != 0) return fail(Error::errnoError("stat", path_, errno));
  return infoOf(st);
}

Result<FileInfo> pathInfo(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // An absent path is an answer, not an error: restoreFrom() in os_move.cpp copies an item back
    // when it learns this way that it is missing.
    if (errno == ENOENT) return FileInfo{};
    return fail(Error::errnoError("lstat", path.native(), errno));
  }
  return infoOf(st);
}

// pread takes the offset itself and leaves the descriptor's position alone. Fewer than n bytes may
// come back, and 0 means the end of the file when n is not 0.
Result<size_t> File::readAt(char* buf, size_t n, int64_t offset) const {
  for (;;) {
    ssize_t got = ::pread(static_cast<int>(h_), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fail(Error::errnoError("read", path_, errno));
  }
}

Result<void> File::resize(int64_t size) {
  if (::ftruncate(static_cast<int>(h_), static_cast<off_t>(size)) != 0)
    return fail(Error::errnoError("truncate", path_, errno));
  return {};
}

Result<void> File::seekToEnd() {
  if (::lseek(static_cast<int>(h_), 0, SEEK_END) < 0) return fail(Error::errnoError("seek", path_, errno));
  return {};
}

Result<File> File::reopenRead() const {
  // pread leaves the shared position alone, so a duplicate does.
  int fd = ::fcntl(static_cast<int>(h_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(Error::errnoError("dup", path_, errno));
  return File(fd, path_);
}

Result<bool> File::isPlainFile() const {
  struct stat st {};
  if (::fstat(static_cast<int>(h_), &st) != 0) return fail(Error::errnoError("stat", path_, errno));
  return S_ISREG(st.st_mode);
}

Result<size_t> File::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(h_), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fail(Error::errnoError("read", path_, errno));
  }
}

// One write may take only part of the data, so the rest is sent again: of 10 bytes with 4 taken, 6
// go into the next round. After an error, earlier parts stay in the file.
Result<void> File::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(h_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::errnoError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> File::setMode(unsigned mode) {
  if (::fchmod(static_cast<int>(h_), static_cast<mode_t>(mode)) != 0) return fail(Error::errnoError("chmod", path_, errno));
  return {};
}

// Waits for the contents to reach the device; a new name in the folder needs flushFolder() as
// well.
Result<void> File::flush() {
  if (::fsync(static_cast<int>(h_)) != 0) return fail(Error::errnoError("sync", path_, errno));
  return {};
}

void File::adviseSequential() { ::posix_fadvise(static_cast<int>(h_), 0, 0, POSIX_FADV_SEQUENTIAL); }

Result<void> File::close() {
  // h_ is emptied before the system call, so a failing close leaves nothing for reset() to close
  // again.
  int fd = static_cast<int>(std::exchange(h_, kNone));
  if (fd < 0) return {};
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(fd) != 0) return fail(Error::errnoError("close", path_, errno));
  return {};
}

// The name changes hands in one step: whoever opens to gets the old file or the new one. Both
// paths must be on one file system.
Result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::errnoError("rename", to.native(), errno));
  return {};
}

// Puts a changed name in dir on the disk, so it belongs after replaceFile(). Failures are dropped
// without a word to the caller.
void flushFolder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<void> removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(Error::errnoError("remove", path.native(), errno));
  return {};
}

Result<void> makeLink(const std::filesystem::path& link, std::string_view target) {
  std::string t(target);
  if (::symlink(t.c_str(), link.c_str()) != 0) return fail(Error::errnoError("symlink", link.native(), errno));
  return {};
}

Result<std::string> readLink(const std::filesystem::path& link) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(Error::errnoError("readlink", link.native(), errno));
    // readlink cuts a long target without an error, so only a result shorter than the buffer is
    // known to be whole. Exactly 256 bytes lead to another try with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<void> makeDirs(const std::filesystem::path& dir, mode_t mode) {
  // One copy of the path; its prefixes are tested in place by cutting it with a
  // NUL byte. A loop, not a recursion: a path may hold thousands of elements.
  std::string p = dir.string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return {};
  // Cuts p at end for one call and puts the byte back. Restoring touches only memory, so errno
  // still belongs to the call.
  auto prefix = [&p](size_t end, auto&& call) {
    char saved = p[end];
    p[end] = '\0';
    auto r = call(p.c_str());
    p[end] = saved;
    return r;
  };
  // From the whole path upwards to the first folder that exists.
  std::vector<size_t> missing;
  // For /a/b/c with only /a present, end goes 6, 4, 2: missing becomes {6, 4} and the stat of /a
  // ends the loop. stat follows links, so a link to a folder counts as one.
  for (size_t end = p.size();;) {
    struct stat st;
    if (prefix(end, [&st](const char* s) { return ::stat(s, &st); }) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return fail(Error::sys(fmt::format("mkdir {}: not a directory", p.substr(0, end)),
                             std::make_error_code(std::errc::not_a_directory)));
    }
    missing.push_back(end);
    size_t slash = end > 0 ? p.rfind('/', end - 1) : std::string::npos;
    if (slash == std::string::npos) break;  // a relative first element: the working folder is there
    while (slash > 0 && p[slash - 1] == '/') slash--;
    if (slash == 0) break;  // below the root
    end = slash;
  }
  // Parents come first, because the list runs from the deepest path up. EEXIST is accepted, since
  // another process may have made the folder after the stat.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (prefix(*it, [mode](const char* s) { return ::mkdir(s, mode); }) != 0 && errno != EEXIST)
      return fail(Error::errnoError("mkdir", p.substr(0, *it), errno));
  }
  return {};
}

}  // namespace base
