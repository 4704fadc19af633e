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

bool superUser() { return false; }

bool runUntilProgramEnd(const std::function<void()>& body) {
  try {
    body();
  } catch (const ProgramEnd&) {
    return true;
  }
  return false;
}

void endProgram() { throw ProgramEnd{}; }

}  // namespace testsupport
