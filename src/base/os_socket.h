// A network socket that no started program inherits, from its first moment.
#pragma once

#include <cstdint>

namespace base {

// socket(family, type, protocol) that started programs do not inherit (POSIX:
// close-on-exec; Windows: not inheritable). The descriptor or SOCKET as an
// integer; -1 (INVALID_SOCKET) when it could not be made.
intptr_t openPrivateSocket(int family, int type, int protocol);

}  // namespace base
