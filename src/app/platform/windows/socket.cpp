// Winsock sockets. Accepted sockets stay non-blocking (as their listener is): the calls
// that block elsewhere wait in WSAPoll here, which needs no per-call mode switch while
// another thread uses the socket. Windows raises no signal on a closed peer.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "app/platform/files.h"
#include "app/platform/socket.h"
#include "app/platform/windows/win_util.h"

namespace app::platform {
namespace {

void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET raw(SocketHandle s) { return static_cast<SOCKET>(s); }

void set_nonblocking(SocketHandle s, bool on) {
  u_long mode = on ? 1 : 0;
  ::ioctlsocket(raw(s), FIONBIO, &mode);
}

WaitResult wait_for(SocketHandle s, short events, int timeout_ms) {
  WSAPOLLFD p{raw(s), events, 0};
  const int r = ::WSAPoll(&p, 1, timeout_ms);
  if (r < 0 || (r > 0 && (p.revents & POLLNVAL))) return WaitResult::kFailed;
  return r == 0 ? WaitResult::kTimedOut : WaitResult::kReady;
}

// The send time-out set on the socket, in milliseconds (-1: none), so the waits of
// send_all honour it as a blocking send would.
int send_timeout_ms(SocketHandle s) {
  DWORD ms = 0;
  int len = sizeof ms;
  if (::getsockopt(raw(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&ms), &len) != 0 ||
      ms == 0)
    return -1;
  return static_cast<int>(std::min<DWORD>(ms, 0x7fffffff));
}

}  // namespace

int last_socket_error() { return ::WSAGetLastError(); }

std::string socket_error_text(int error) {
  return windows::win32_category().message(error) + " (errno " + std::to_string(error) + ")";
}

std::error_code socket_error_code(int error) {
  return windows::win32_error(static_cast<DWORD>(error));
}

bool accept_defers_until_data() { return false; }

SocketHandle listen_tcp(const ListenOptions& options, std::error_code& error) {
  start_winsock();
  error.clear();
  // Not inherited by helper programs, which would otherwise keep the port open.
  SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    error = socket_error_code(::WSAGetLastError());
    return kNoSocket;
  }
  // SO_REUSEADDR would let a second server bind a port in use; exclusive use refuses it.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1) {
    ::closesocket(s);
    error = std::make_error_code(std::errc::invalid_argument);
    return kNoSocket;
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, options.backlog) != 0) {
    error = socket_error_code(::WSAGetLastError());
    ::closesocket(s);
    return kNoSocket;
  }
  set_nonblocking(s, true);  // see accept_connection
  return static_cast<SocketHandle>(s);
}

uint16_t local_port(SocketHandle socket) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(raw(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

void close_socket(SocketHandle socket) {
  if (socket != kNoSocket) ::closesocket(raw(socket));
}

void shutdown_send(SocketHandle socket) { ::shutdown(raw(socket), SD_SEND); }

void shutdown_both(SocketHandle socket) { ::shutdown(raw(socket), SD_BOTH); }

void set_no_delay(SocketHandle socket) {
  BOOL one = TRUE;
  ::setsockopt(raw(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
}

void set_send_timeout(SocketHandle socket, double seconds) {
  const DWORD ms = static_cast<DWORD>(std::max(1.0, std::ceil(seconds * 1000)));
  ::setsockopt(raw(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// A loopback UDP socket that sends itself one datagram when woken; it is never read, so
// it stays readable for every waiter. WSAPoll takes only sockets.
Waker::Waker() {
  start_winsock();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (s != INVALID_SOCKET && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    set_nonblocking(s, true);
    read_end_ = write_end_ = static_cast<SocketHandle>(s);
  } else if (s != INVALID_SOCKET) {
    ::closesocket(s);
  }
}

Waker::~Waker() { close_socket(read_end_); }

void Waker::wake() {
  const char one = 1;
  if (write_end_ != kNoSocket) ::send(raw(write_end_), &one, 1, 0);
}

void Waker::wait() {
  while (read_end_ != kNoSocket && wait_for(read_end_, POLLRDNORM, -1) == WaitResult::kTimedOut) {
  }
}

Accepted accept_connection(SocketHandle listener, const Waker& waker) {
  Accepted a;
  WSAPOLLFD fds[2] = {{raw(listener), POLLRDNORM, 0}, {raw(waker.pollable()), POLLRDNORM, 0}};
  const ULONG count = waker.pollable() == kNoSocket ? 1 : 2;
  if (::WSAPoll(fds, count, -1) < 0) {
    a.error = ::WSAGetLastError();
    return a;
  }
  if ((count == 2 && fds[1].revents != 0) || (fds[0].revents & (POLLNVAL | POLLERR))) return a;
  if ((fds[0].revents & POLLRDNORM) == 0) {
    a.status = AcceptStatus::kRetry;
    return a;
  }
  sockaddr_in peer{};
  int plen = sizeof peer;
  SOCKET s = ::accept(raw(listener), reinterpret_cast<sockaddr*>(&peer), &plen);
  if (s == INVALID_SOCKET) {
    a.error = ::WSAGetLastError();
    if (a.error == WSAEWOULDBLOCK || a.error == WSAECONNRESET || a.error == WSAEINTR) {
      a.status = AcceptStatus::kRetry;
    } else if (a.error == WSAEMFILE || a.error == WSAENOBUFS) {
      a.status = AcceptStatus::kOutOfResources;
    }
    return a;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  char host[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
  a.status = AcceptStatus::kAccepted;
  a.socket = static_cast<SocketHandle>(s);
  a.peer = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
  return a;
}

void stop_accepting(SocketHandle, Waker& waker) { waker.wake(); }

bool send_all(SocketHandle socket, std::string_view head, std::string_view body) {
  const int timeout = send_timeout_ms(socket);
  for (std::string_view part : {head, body}) {
    while (!part.empty()) {
      const int piece = static_cast<int>(std::min<size_t>(part.size(), 1 << 30));
      const int n = ::send(raw(socket), part.data(), piece, 0);
      if (n > 0) {
        part.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK &&
          wait_for(socket, POLLWRNORM, timeout) == WaitResult::kReady)
        continue;
      return false;
    }
  }
  return true;
}

IoResult send_some_nonblocking(SocketHandle socket, std::string_view data) {
  const int n =
      ::send(raw(socket), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)), 0);
  if (n > 0) return {IoStatus::kDone, static_cast<size_t>(n), 0};
  if (n == 0) return {IoStatus::kClosed, 0, 0};
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {IoStatus::kWouldBlock, 0, 0};
  return {IoStatus::kFailed, 0, err};
}

IoResult receive_some(SocketHandle socket, char* buffer, size_t size, bool nonblocking) {
  for (;;) {
    const int n = ::recv(raw(socket), buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
    if (n > 0) return {IoStatus::kDone, static_cast<size_t>(n), 0};
    if (n == 0) return {IoStatus::kClosed, 0, 0};
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return {IoStatus::kFailed, 0, err};
    if (nonblocking) return {IoStatus::kWouldBlock, 0, 0};
    if (wait_for(socket, POLLRDNORM, -1) == WaitResult::kFailed)
      return {IoStatus::kFailed, 0, ::WSAGetLastError()};
  }
}

WaitResult wait_readable(SocketHandle socket, int timeout_ms) {
  return wait_for(socket, POLLRDNORM, timeout_ms);
}

WaitResult wait_writable(SocketHandle socket, int timeout_ms) {
  return wait_for(socket, POLLWRNORM, timeout_ms);
}

void send_file(SocketHandle socket, const File& file, uint64_t size) {
  static constexpr DWORD kPiece = 256 * 1024;
  std::string buffer(kPiece, '\0');
  uint64_t offset = 0;
  while (offset < size) {
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(size - offset, kPiece));
    OVERLAPPED at{};  // a positioned read on a synchronous handle
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(file.native(), buffer.data(), want, &got, &at) || got == 0) return;
    if (!send_all(socket, std::string_view(buffer.data(), got))) return;
    offset += got;
  }
}

}  // namespace app::platform
