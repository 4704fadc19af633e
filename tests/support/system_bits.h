// What the tests' fixtures need of the system where POSIX and Windows differ:
// permission bits, the file-creation mask, named pipes, a second volume, and a
// program that ends in the middle of an operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace testsupport {

// Whether files keep POSIX permission bits (Windows has a read-only flag alone).
bool modeBitsKept();
// The reason given where a test of permission bits is left out.
inline constexpr const char* kNoModeBits = "the system keeps no POSIX permission bits (Windows)";

// Sets the file-creation mask for the lifetime of the object (nothing on Windows).
class FileMask {
 public:
  explicit FileMask(unsigned mask);
  ~FileMask();
  FileMask(const FileMask&) = delete;
  FileMask& operator=(const FileMask&) = delete;

 private:
  unsigned old_ = 0;
};

// Makes a named pipe in the file system; false where the system has none (Windows).
bool makeFifo(const std::filesystem::path& p);

// The longest path that the tests can walk with std::filesystem: on Windows its
// MinGW library lists folders through calls bound to MAX_PATH (260 UTF-16 units).
#ifdef _WIN32
inline constexpr size_t kWalkablePath = 259;
#else
inline constexpr size_t kWalkablePath = SIZE_MAX;
#endif
inline constexpr const char* kLongPaths = "std::filesystem cannot walk paths beyond MAX_PATH here (Windows)";

// The variable that names the user's home folder: USERPROFILE on Windows, HOME elsewhere.
#ifdef _WIN32
inline constexpr const char* kHomeVariable = "USERPROFILE";
#else
inline constexpr const char* kHomeVariable = "HOME";
#endif

// Whether the usual Unix archive tools (tar, bsdtar, zip) can be run through
// std::system (not in the Windows tests).
bool unixToolsHere();
inline constexpr const char* kNoUnixTools = "the usual Unix archive tools are not run here (Windows)";

// Opens the named pipe for writing, which frees a reader that waits on it
// (nothing where there are no named pipes).
void releaseFifoReader(const std::filesystem::path& p);

// Makes the file impossible to delete while the returned function has not been
// called: on POSIX immutable for root, its folder without write permission for
// others; on Windows the file held open without delete sharing. Empty when the
// system cannot do it here.
std::function<void()> undeletable(const std::filesystem::path& file);

// A small file system of its own at a folder (a tmpfs of the given size, as
// "8m"), gone again with the object; not mounted where the system cannot
// (without the right to mount, or on Windows).
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path at, const char* size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Whether the tests run as the super-user, whom permission bits do not stop.
bool superUser();

// A folder on another volume than here, made for the test: another drive on
// Windows (the test emulator maps S: and T: to two file systems), below /dev/shm
// elsewhere; empty when there is none. The caller removes it.
std::filesystem::path otherVolume(const std::filesystem::path& here);

// Runs body as a program that ends where body calls endProgram: in a child process
// on POSIX (fork; the end is _exit), on Windows on this thread, where endProgram
// throws past everything the code under test would still have done. True when
// body got to endProgram, false when it returned.
bool runUntilProgramEnd(const std::function<void()>& body);
[[noreturn]] void endProgram();

}  // namespace testsupport
