#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(APP_PLATFORM_LINUX)
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "app/platform/files.h"
#include "app/platform/socket.h"

namespace app::platform {
namespace {

// Sends never raise SIGPIPE: MSG_NOSIGNAL where the system has it, else the socket is
// marked SO_NOSIGPIPE when it is made (macOS).
#if defined(MSG_NOSIGNAL)
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif

[[maybe_unused]] void no_sigpipe([[maybe_unused]] int fd) {
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

[[maybe_unused]] void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

void set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

WaitResult wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (r > 0 && (p.revents & POLLNVAL))) return WaitResult::kFailed;
    return r == 0 ? WaitResult::kTimedOut : WaitResult::kReady;
  }
}

}  // namespace

int last_socket_error() { return errno; }

std::string socket_error_text(int error) {
  return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
}

std::error_code socket_error_code(int error) { return {error, std::generic_category()}; }

bool accept_defers_until_data() {
#if defined(APP_PLATFORM_LINUX)
  return true;
#else
  return false;
#endif
}

SocketHandle listen_tcp(const ListenOptions& options, std::error_code& error) {
  error.clear();
#if defined(APP_PLATFORM_LINUX)
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) set_cloexec(fd);
#endif
  if (fd < 0) {
    error = socket_error_code(errno);
    return kNoSocket;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#if defined(APP_PLATFORM_LINUX)
  if (options.defer_accept) {
    int defer_seconds = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  }
#endif
  set_nonblocking(fd, true);  // see accept_connection
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    error = std::make_error_code(std::errc::invalid_argument);
    return kNoSocket;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, options.backlog) != 0) {
    error = socket_error_code(errno);
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

uint16_t local_port(SocketHandle socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

void close_socket(SocketHandle socket) {
  if (socket >= 0) ::close(socket);
}

void shutdown_send(SocketHandle socket) { ::shutdown(socket, SHUT_WR); }

void shutdown_both(SocketHandle socket) { ::shutdown(socket, SHUT_RDWR); }

void set_no_delay(SocketHandle socket) {
  int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_send_timeout(SocketHandle socket, double seconds) {
  timeval limit{static_cast<time_t>(seconds),
                static_cast<suseconds_t>(std::fmod(seconds, 1.0) * 1e6)};
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

Waker::Waker() {
#if defined(APP_PLATFORM_LINUX)
  read_end_ = write_end_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
  int fds[2] = {-1, -1};
  if (::pipe(fds) == 0) {
    for (int fd : fds) {
      set_cloexec(fd);
      set_nonblocking(fd, true);
    }
    read_end_ = fds[0];
    write_end_ = fds[1];
  }
#endif
}

Waker::~Waker() {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0 && write_end_ != read_end_) ::close(write_end_);
}

// Never read back: the handle stays readable once woken, for every waiter.
void Waker::wake() {
#if defined(APP_PLATFORM_LINUX)
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(write_end_, &one, sizeof one);
#else
  const char one = 1;
  [[maybe_unused]] ssize_t w = ::write(write_end_, &one, 1);
#endif
}

void Waker::wait() {
  while (wait_for(read_end_, POLLIN, -1) == WaitResult::kTimedOut) {
  }
}

Accepted accept_connection(SocketHandle listener, const Waker& waker) {
  Accepted a;
  // Accept only once a connection waits: an accept() that blocked would hold the
  // descriptor it reserved, and one made while out of descriptors would fail at once,
  // connection or not. The listener does not block, since another thread woken by the
  // same connection may have taken it.
  pollfd fds[2] = {{listener, POLLIN, 0}, {waker.pollable(), POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) {
    a.error = errno;
    a.status = errno == EINTR ? AcceptStatus::kRetry : AcceptStatus::kStopped;
    return a;
  }
  if (fds[1].revents != 0 || (fds[0].revents & (POLLNVAL | POLLERR))) return a;
  if ((fds[0].revents & POLLIN) == 0) {
    a.status = AcceptStatus::kRetry;
    return a;
  }
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
#if defined(APP_PLATFORM_LINUX)
  int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
#else
  int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &plen);
  if (fd >= 0) {
    set_cloexec(fd);
    set_nonblocking(fd, false);  // BSD sockets inherit the listener's O_NONBLOCK
    no_sigpipe(fd);
  }
#endif
  if (fd < 0) {
    a.error = errno;
    if (a.error == EINTR || a.error == ECONNABORTED || a.error == EAGAIN ||
        a.error == EWOULDBLOCK || a.error == EPROTO) {
      a.status = AcceptStatus::kRetry;
    } else if (a.error == EMFILE || a.error == ENFILE || a.error == ENOBUFS || a.error == ENOMEM) {
      a.status = AcceptStatus::kOutOfResources;
    }
    return a;
  }
  char host[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
  a.status = AcceptStatus::kAccepted;
  a.socket = fd;
  a.peer = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
  return a;
}

void stop_accepting(SocketHandle, Waker& waker) { waker.wake(); }

bool send_all(SocketHandle socket, std::string_view head, std::string_view body) {
  // Head and body in one system call, without copying the body.
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  size_t left = head.size() + body.size();
  while (left > 0) {
    ssize_t n = ::sendmsg(socket, &msg, kNoSignal);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left -= static_cast<size_t>(n);
    // Skip what was sent.
    while (n > 0 && msg.msg_iovlen > 0) {
      size_t used = std::min(static_cast<size_t>(n), msg.msg_iov->iov_len);
      msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + used;
      msg.msg_iov->iov_len -= used;
      n -= static_cast<ssize_t>(used);
      if (msg.msg_iov->iov_len == 0) {
        ++msg.msg_iov;
        --msg.msg_iovlen;
      }
    }
  }
  return true;
}

IoResult send_some_nonblocking(SocketHandle socket, std::string_view data) {
  for (;;) {
    ssize_t n = ::send(socket, data.data(), data.size(), kNoSignal | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {IoStatus::kWouldBlock, 0, 0};
    if (n < 0) return {IoStatus::kFailed, 0, errno};
    if (n == 0) return {IoStatus::kClosed, 0, 0};
    return {IoStatus::kDone, static_cast<size_t>(n), 0};
  }
}

IoResult receive_some(SocketHandle socket, char* buffer, size_t size, bool nonblocking) {
  for (;;) {
    ssize_t n = ::recv(socket, buffer, size, nonblocking ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {IoStatus::kWouldBlock, 0, 0};
    if (n < 0) return {IoStatus::kFailed, 0, errno};
    if (n == 0) return {IoStatus::kClosed, 0, 0};
    return {IoStatus::kDone, static_cast<size_t>(n), 0};
  }
}

WaitResult wait_readable(SocketHandle socket, int timeout_ms) {
  return wait_for(socket, POLLIN, timeout_ms);
}

WaitResult wait_writable(SocketHandle socket, int timeout_ms) {
  return wait_for(socket, POLLOUT, timeout_ms);
}

void send_file(SocketHandle socket, const File& file, uint64_t size) {
  uint64_t offset = 0;
#if defined(APP_PLATFORM_LINUX)
  // Copies the file in the kernel, a piece at a time.
  off_t position = 0;
  while (offset < size) {
    const uint64_t left = size - offset;
    ssize_t n = ::sendfile(socket, file.native(), &position,
                           static_cast<size_t>(std::min<uint64_t>(left, 1 << 20)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // peer gone, stalled, or the file shrank
    offset += static_cast<uint64_t>(n);
  }
#else
  static constexpr size_t kPiece = 256 * 1024;
  std::string buffer(kPiece, '\0');
  while (offset < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - offset, kPiece));
    ssize_t n = ::pread(file.native(), buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the file shrank or cannot be read
    if (!send_all(socket, std::string_view(buffer.data(), static_cast<size_t>(n)))) return;
    offset += static_cast<uint64_t>(n);
  }
#endif
}

}  // namespace app::platform
