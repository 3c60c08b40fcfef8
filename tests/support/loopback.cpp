#include "support/loopback.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testsupport {

namespace {

#ifdef _WIN32
// Winsock handles are small numbers in practice, so they travel as int here like
// descriptors do.
using Native = SOCKET;
void close_native(Native s) { ::closesocket(s); }
Native open_native() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? ::socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
}
constexpr int kNoSignal = 0;
using Length = int;
#else
using Native = int;
void close_native(Native s) { ::close(s); }
Native open_native() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
constexpr int kNoSignal = MSG_NOSIGNAL;
using Length = socklen_t;
#endif

sockaddr_in loopback_address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int free_port() {
  const Native s = open_native();
  sockaddr_in a = loopback_address(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  Length len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  close_native(s);
  return port;
}

int connect_loopback(int port) {
  const Native s = open_native();
  const sockaddr_in a = loopback_address(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close_native(s);
    return -1;
  }
  return static_cast<int>(s);
}

bool send_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const auto n = ::send(static_cast<Native>(fd), bytes.data() + off,
                          static_cast<int>(bytes.size() - off), kNoSignal);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void close_loopback(int fd) { close_native(static_cast<Native>(fd)); }

}  // namespace testsupport
