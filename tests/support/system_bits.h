// What the tests' fixtures need of the system where POSIX and Windows differ:
// permission bits, the file-creation mask, named pipes, a second volume, and a
// program that ends in the middle of an operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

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

// Whether the usual Unix archive tools (tar, bsdtar, zip) can be run through
// std::system (not in the Windows tests).
bool unixToolsHere();
inline constexpr const char* kNoUnixTools = "the usual Unix archive tools are not run here (Windows)";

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
