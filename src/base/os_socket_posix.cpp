#include "base/os_socket.h"

#include <sys/socket.h>

namespace base {

intptr_t openPrivateSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace base
