/*
 * Answers for Windows, where some fixtures only report that the feature is absent. The delete lock
 * rests on an open handle, the program's end on an exception that unwinds to runUntilProgramEnd.
 */
#include <windows.h>

#include <memory>

#include "support/system_bits.h"

namespace testsupport {

namespace {
struct ProgramEnd {};
}  // namespace

bool modeBitsKept() { return false; }

FileMask::FileMask(unsigned) {}
FileMask::~FileMask() {}

bool makeFifo(const std::filesystem::path&) { return false; }

bool unixToolsHere() { return false; }

void releaseFifoReader(const std::filesystem::path&) {}

std::function<void()> undeletable(const std::filesystem::path& file) {
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // Copies of the returned function share this one handle, so the first call closes it and later
  // ones do nothing.
  auto held = std::make_shared<HANDLE>(h);
  return [held] {
    if (*held != INVALID_HANDLE_VALUE) ::CloseHandle(*held);
    *held = INVALID_HANDLE_VALUE;
  };
}

SmallDisk::SmallDisk(std::filesystem::path at, const char*) : at_(std::move(at)) {
  error_ = "no small file system of its own can be mounted here (Windows)";
}

SmallDisk::~SmallDisk() {}

bool superUser() { return false; }

bool runUntilProgramEnd(const std::function<void()>& body) {
  try {
    body();
  } catch (const ProgramEnd&) {
    return true;
  }
  return false;
}

// Unwinding runs destructors on the way, and a catch-all below body that swallows this would hide
// the end.
void endProgram() { throw ProgramEnd{}; }

}  // namespace testsupport
