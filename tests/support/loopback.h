// Loopback sockets for tests and benchmarks: a free port, a connection, a full send.
// The system's sockets (POSIX, or Winsock started on first use) and no other library:
// the benchmarks compile loopback.cpp in directly, so they build without the tests.
#pragma once

#include <string>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// A TCP connection to 127.0.0.1:`port` (close-on-exec), or -1 when refused.
int connect_loopback(int port);

// Sends all of `bytes`; false when the peer went away first.
bool send_all(int fd, const std::string& bytes);

// Closes a connection made by connect_loopback.
void close_loopback(int fd);

}  // namespace testsupport
