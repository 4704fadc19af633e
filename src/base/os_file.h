// The file handle of the running system, with what the state files need of it:
// exclusive create, write, read, flush, and the atomic replace of one file by
// another. POSIX (os_file_posix.cpp) and Win32 (os_file_win32.cpp) implement it;
// the build picks one. Errors name the operation and the path as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// Whether the last element of a path may be a link (a symbolic link, or on
// Windows any reparse point) that is followed.
enum class Links { follow, refuse };

// What the system says of a file: its kind, size, how many names it has, and
// which file it is (two handles of one file give the same volume and index).
struct FileInfo {
  enum class Type { missing, file, folder, link, other };
  Type type = Type::missing;
  int64_t size = 0;
  uint64_t links = 0;
  uint64_t volume = 0;
  uint64_t index = 0;
};

class File {
 public:
  File() = default;
  File(File&& o) noexcept : h_(std::exchange(o.h_, kNone)), path_(std::move(o.path_)) {}
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, kNone);
      path_ = std::move(o.path_);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { reset(); }

  // A new file that did not exist before, for writing; an existing one is not
  // touched and gives an error of kind exists. mode: its permission bits where
  // the system has them.
  [[nodiscard]] static Result<File> createNew(const std::filesystem::path& path, unsigned mode);
  // An existing file (or anything else with that name: isPlainFile tells) for
  // reading. Opening never waits for a writer of a FIFO or a device.
  [[nodiscard]] static Result<File> openRead(const std::filesystem::path& path, Links links);

  // A file for reading and writing, made (mode 0644) when it is missing. A link as
  // the last element is never followed (on Windows any reparse point opens as
  // itself, which info() tells); opening never waits for the other end of a FIFO.
  [[nodiscard]] static Result<File> openReadWrite(const std::filesystem::path& path);

  bool valid() const { return h_ != kNone; }
  [[nodiscard]] Result<FileInfo> info() const;
  // Reads up to n bytes at offset; 0 at the end of the file. The handle's own
  // position is the system's affair: use it for readAt alone, or reopenRead.
  [[nodiscard]] Result<size_t> readAt(char* buf, size_t n, int64_t offset) const;
  // Cuts or extends the file to size bytes.
  [[nodiscard]] Result<void> resize(int64_t size);
  // Puts the position at the end, where the next write goes.
  [[nodiscard]] Result<void> seekToEnd();
  // A second handle of the same file, for reading, with a position of its own.
  [[nodiscard]] Result<File> reopenRead() const;
  const std::string& path() const { return path_; }
  [[nodiscard]] Result<bool> isPlainFile() const;
  // Reads up to n bytes; 0 at the end of the file.
  [[nodiscard]] Result<size_t> read(char* buf, size_t n);
  // Writes all of data, continuing after short writes.
  [[nodiscard]] Result<void> write(std::string_view data);
  // Sets the permission bits where the system has them (nothing on Windows).
  [[nodiscard]] Result<void> setMode(unsigned mode);
  // Flushes what was written to the disk.
  [[nodiscard]] Result<void> flush();
  // Tells the system that the file will be read once from start to end (where
  // the system takes such advice).
  void adviseSequential();
  // Closes now; the handle is gone either way.
  [[nodiscard]] Result<void> close();
  // Closes, ignoring the result.
  void reset();

 private:
  static constexpr intptr_t kNone = -1;
  File(intptr_t h, std::string path) : h_(h), path_(std::move(path)) {}
  intptr_t h_ = kNone;  // a descriptor, or a HANDLE
  std::string path_;    // UTF-8, for errors
};

// Puts from in the place of to in one step: a reader sees the old or the new file,
// never neither; to is flushed through to the disk where the system can say so.
[[nodiscard]] Result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a folder's recent renames durable where the system needs that; best effort.
void flushFolder(const std::filesystem::path& dir);

// The file or folder at path; a link as the last element is described, not
// followed. A missing path is no error: its type is missing.
[[nodiscard]] Result<FileInfo> pathInfo(const std::filesystem::path& path);

// Removes one file (not a folder).
[[nodiscard]] Result<void> removeFile(const std::filesystem::path& path);

// Makes a symbolic link at link (which must not exist) that points to target,
// UTF-8 with "/" or the system's separators. On Windows a link to a folder needs
// to say so: it is one when target, seen from the link's folder, is a folder now.
// Where the system refuses links (rights, file system) its error is returned; a
// link the system says it made but that is not there is refused as well.
[[nodiscard]] Result<void> makeLink(const std::filesystem::path& link, std::string_view target);

// The target stored in the symbolic link at link, as UTF-8.
[[nodiscard]] Result<std::string> readLink(const std::filesystem::path& link);

}  // namespace base
