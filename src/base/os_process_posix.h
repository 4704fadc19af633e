// The system calls that the POSIX wait for a started program sleeps in. Tests put
// in failing ones before they start a wait (and put the old ones back after it)
// to show that a failed wait is never taken for the program's end. POSIX only.
#pragma once

#include <poll.h>

namespace base {

struct WaitCalls {
  int (*makeEventfd)(unsigned int initval, int flags);
  int (*pollFds)(pollfd* fds, nfds_t n, int timeout);
};
WaitCalls& waitCalls();

}  // namespace base
