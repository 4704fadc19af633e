// The few socket calls the tests' raw servers make, the same on every system:
// a socket is an integer (a descriptor, or a SOCKET), -1 when there is none.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testsupport::sock {

using Handle = intptr_t;
constexpr Handle kNone = -1;

// A TCP listener on 127.0.0.1 with an ephemeral port (the port in port); kNone when
// it could not be made.
Handle listenLoopback(int& port);
// The next connection; kNone on failure.
Handle accept(Handle listener);
// Two connected sockets: a write to one makes the other readable.
bool pair(Handle out[2]);
// Waits until fd is readable (or closed), at most ms milliseconds (-1: no limit);
// >0 when it is, 0 on time-out, <0 on failure.
int waitReadable(Handle fd, int ms);
// Waits until one of the two is readable; the index of the first that is, or -1.
int waitEither(Handle a, Handle b);
// recv / send of up to n bytes; <=0 when the peer is gone or on failure. send never
// raises a signal.
long receive(Handle fd, char* buf, size_t n);
long send(Handle fd, const char* buf, size_t n);
void close(Handle fd);

}  // namespace testsupport::sock
