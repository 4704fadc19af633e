#include "support/sockets.h"

#include <cerrno>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testsupport::sock {
namespace {

#ifdef _WIN32
using Native = SOCKET;
using pollfd_t = WSAPOLLFD;
int pollNative(pollfd_t* fds, unsigned n, int ms) { return ::WSAPoll(fds, n, ms); }
void startup() {
  static const bool started = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}
Native open() { return ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT); }
constexpr int kNoSignal = 0;
#else
using Native = int;
using pollfd_t = pollfd;
int pollNative(pollfd_t* fds, unsigned n, int ms) { return ::poll(fds, n, ms); }
void startup() {}
Native open() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

Native native(Handle h) { return static_cast<Native>(h); }
Handle handle(Native n) {
#ifdef _WIN32
  if (n == INVALID_SOCKET) return kNone;
#endif
  return static_cast<Handle>(n);
}

int pollRetrying(pollfd_t* fds, unsigned n, int ms) {
  for (;;) {
    int r = pollNative(fds, n, ms);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

Handle listenLoopback(int& port) {
  startup();
  Handle fd = handle(open());
  if (fd == kNone) return kNone;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(native(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(native(fd), 16) != 0 ||
      ::getsockname(native(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return kNone;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

Handle accept(Handle listener) {
#ifdef _WIN32
  return handle(::accept(native(listener), nullptr, nullptr));
#else
  return handle(::accept4(native(listener), nullptr, nullptr, SOCK_CLOEXEC));
#endif
}

bool pair(Handle out[2]) {
  // A loopback connection: the one kind of pair every system's poll can wait on.
  int port = 0;
  Handle l = listenLoopback(port);
  if (l == kNone) return false;
  Handle c = handle(open());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = c != kNone && ::connect(native(c), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  Handle a = ok ? accept(l) : kNone;
  close(l);
  if (a == kNone) {
    close(c);
    return false;
  }
  out[0] = a;
  out[1] = c;
  return true;
}

int waitReadable(Handle fd, int ms) {
  pollfd_t p{};
  p.fd = native(fd);
  p.events = POLLIN;
  return pollRetrying(&p, 1, ms);
}

int waitEither(Handle a, Handle b) {
  pollfd_t p[2] = {};
  p[0].fd = native(a);
  p[0].events = POLLIN;
  p[1].fd = native(b);
  p[1].events = POLLIN;
  if (pollRetrying(p, 2, -1) < 0) return -1;
  if (p[0].revents) return 0;
  if (p[1].revents) return 1;
  return -1;
}

long receive(Handle fd, char* buf, size_t n) { return ::recv(native(fd), buf, static_cast<int>(n), 0); }

long send(Handle fd, const char* buf, size_t n) { return ::send(native(fd), buf, static_cast<int>(n), kNoSignal); }

void close(Handle fd) {
  if (fd == kNone) return;
#ifdef _WIN32
  ::closesocket(native(fd));
#else
  ::close(native(fd));
#endif
}

}  // namespace testsupport::sock
