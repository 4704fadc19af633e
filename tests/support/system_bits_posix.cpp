#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/system_bits.h"

namespace testsupport {

bool modeBitsKept() { return true; }

FileMask::FileMask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
FileMask::~FileMask() { ::umask(static_cast<mode_t>(old_)); }

bool makeFifo(const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }

bool unixToolsHere() { return true; }

bool superUser() { return ::geteuid() == 0; }

bool runUntilProgramEnd(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    body();
    ::_exit(1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void endProgram() { ::_exit(0); }

}  // namespace testsupport
