#include "base/os_socket.h"

#include <winsock2.h>

namespace base {

intptr_t openPrivateSocket(int family, int type, int protocol) {
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? intptr_t(-1) : static_cast<intptr_t>(s);
}

}  // namespace base
