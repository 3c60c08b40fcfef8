#include "app/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app/common/clock.h"
#include "app/http/request_reader.h"

namespace app::http {
namespace beast_http = boost::beast::http;

// Everything the worker threads use. Workers are detached and hold a reference, so
// this outlives the HttpServer object if a request is still running; the listening
// socket is closed only when the last of them is gone, so its descriptor number can
// never be reused under a worker still blocked in accept().
struct HttpServer::Shared {
  ServerOptions options;
  Handler handler;
  FaultHandler on_fault;
  int listen_fd = -1;
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);  // serve_forever() waits on it
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  int idle_acceptors = 0;  // workers blocked in (or about to enter) accept()

  ~Shared() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  return nullptr;
}

std::string_view reason_phrase(int status) {
  auto r = beast_http::obsolete_reason(static_cast<beast_http::status>(status));
  return {r.data(), r.size()};
}

namespace {
using Shared = HttpServer::Shared;

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies the file in the kernel, a piece at a time. A peer that stops reading fails the
// send after the time-out set on the socket.
void send_file_body(int fd, const FileBody& file, double timeout_seconds) {
  timeval limit{static_cast<time_t>(timeout_seconds),
                static_cast<suseconds_t>(std::fmod(timeout_seconds, 1.0) * 1e6)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  off_t offset = 0;
  while (static_cast<uint64_t>(offset) < file.size()) {
    const uint64_t left = file.size() - static_cast<uint64_t>(offset);
    ssize_t n =
        ::sendfile(fd, file.fd(), &offset, static_cast<size_t>(std::min<uint64_t>(left, 1 << 20)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // peer gone, stalled, or the file shrank
  }
}

void send_response(int fd, const Response& r, int version, double timeout_seconds) {
  std::string out;
  out.reserve(256 + r.body.size());
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += reason_phrase(r.status);
  out += "\r\n";
  bool has_length = false, has_connection = false;
  for (const auto& [k, v] : r.headers) {
    if (::strcasecmp(k.c_str(), "Content-Length") == 0) has_length = true;
    if (::strcasecmp(k.c_str(), "Connection") == 0) has_connection = true;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // 1xx, 204 and 304 answers carry no body and must not announce one (RFC 9110 8.6).
  const bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
  const uint64_t length = r.file ? r.file->size() : r.body.size();
  if (!has_length && !bodiless) out += "Content-Length: " + std::to_string(length) + "\r\n";
  // One request per connection: an HTTP/1.1 client must be told so (RFC 9112 9.6).
  if (!has_connection && version != 10) out += "Connection: close\r\n";
  out += "\r\n";
  if (r.file) {
    if (send_all(fd, out) && !bodiless) send_file_body(fd, *r.file, timeout_seconds);
    return;
  }
  // Head and body in one system call, without copying the body.
  iovec parts[2] = {{out.data(), out.size()}, {const_cast<char*>(r.body.data()), r.body.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = r.body.empty() ? 1 : 2;
  size_t left = out.size() + r.body.size();
  while (left > 0) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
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
}

// The answer is written in one call and followed by shutdown(), which pushes out
// any partial segment, so Nagle's algorithm never delays it.
void serve_connection(const Shared& s, int fd) {
  detail::RequestReader reader(s.options.body_limit);
  using State = detail::RequestReader::State;
  const double deadline = monotonic_seconds() + s.options.read_timeout_seconds;
  bool timed_out = false;
  char chunk[16384];
  bool first = true;

  while (reader.state() == State::kNeedMore) {
    if (reader.take_continue_request()) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (first) {
      // The request has usually arrived with the connection: read it without a poll.
      first = false;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        reader.feed(std::string_view(chunk, static_cast<size_t>(n)));
        continue;
      }
      if (n == 0) break;  // closed without a byte
    }
    double left = deadline - monotonic_seconds();
    pollfd p{fd, POLLIN, 0};
    int pr = left <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) {
      timed_out = true;
      break;
    }
    ssize_t n = pr < 0 ? -1 : ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A peer that closes (or resets) before sending anything just goes away.
      if (!reader.got_some()) break;
      reader.finish();
      break;
    }
    reader.feed(std::string_view(chunk, static_cast<size_t>(n)));
  }

  std::optional<Response> answer;
  int version = 11;
  try {
    if (reader.state() == State::kDone) {
      Request req = reader.take();
      version = req.version;
      answer = s.handler(req);
    } else if (reader.state() == State::kFailed) {
      if (s.on_fault)
        answer = s.on_fault(reader.fault(), reader.error_text());
      else
        answer = Response{400, {}, {}};
    } else if (timed_out && reader.got_some()) {
      // An idle connection that never sent a byte (a browser's preconnect) is
      // closed quietly; a request cut short is answered.
      if (s.on_fault)
        answer = s.on_fault(RequestFault::kTimedOut, "request timed out");
      else
        answer = Response{408, {}, {}};
    }
  } catch (const std::exception& e) {
    answer = Response{500, {{"Content-Type", "text/plain; charset=utf-8"}}, e.what()};
  }
  if (answer && answer->status != 0)
    send_response(fd, *answer, version, s.options.read_timeout_seconds);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// A worker blocks in accept(); the one that gets a connection makes sure another
// worker is waiting to accept (starting one if none is), then serves the connection
// start to end on its own thread. Afterwards it goes back to accepting, or ends when
// enough workers already wait. So no request waits behind another, and no hand-off
// between threads sits on a request's path.
void accept_loop(std::shared_ptr<HttpServer::Shared> s) {
  for (;;) {
    int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s->stopping.load()) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        sleep_for_seconds(0.05);  // out of descriptors: let running requests finish
        continue;
      }
      break;
    }
    bool start_another = false;
    {
      std::lock_guard lock(s->mutex);
      start_another = --s->idle_acceptors == 0;
      if (start_another) ++s->idle_acceptors;
    }
    if (start_another) {
      try {
        std::thread(accept_loop, s).detach();
      } catch (const std::system_error&) {
        std::lock_guard lock(s->mutex);
        --s->idle_acceptors;  // no thread to spare: this one accepts again after serving
      }
    }
    serve_connection(*s, fd);
    std::lock_guard lock(s->mutex);
    if (s->idle_acceptors >= s->options.keep_idle_workers) return;
    ++s->idle_acceptors;
  }
  std::lock_guard lock(s->mutex);
  --s->idle_acceptors;
}

}  // namespace

HttpServer::HttpServer(ServerOptions options, Handler handler, FaultHandler on_fault)
    : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  shared_->handler = std::move(handler);
  shared_->on_fault = std::move(on_fault);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::bind() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Wake a worker only once the request's first bytes are there (HTTP clients speak
  // first), so it reads them at once instead of waiting again.
  int defer_seconds = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(shared_->options.port);
  if (::inet_pton(AF_INET, shared_->options.host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    throw std::system_error(EINVAL, std::generic_category(), "bad host " + shared_->options.host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category());
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  shared_->listen_fd = fd;
}

void HttpServer::serve_forever() {
  Shared& s = *shared_;
  if (s.listen_fd < 0 || s.stopping.load()) return;
  {
    std::lock_guard lock(s.mutex);
    ++s.idle_acceptors;
  }
  try {
    std::thread(accept_loop, shared_).detach();
  } catch (const std::system_error&) {
    // No thread to spare: this one accepts until stop() (or until others took over).
    accept_loop(shared_);
  }
  while (!s.stopping.load()) {
    uint64_t n = 0;
    if (::read(s.wake_fd, &n, sizeof n) < 0 && errno != EINTR && errno != EAGAIN) break;
  }
}

void HttpServer::stop() {
  Shared& s = *shared_;
  s.stopping.store(true);
  if (s.listen_fd >= 0) ::shutdown(s.listen_fd, SHUT_RDWR);  // wakes every accept()
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(s.wake_fd, &one, sizeof one);
}

}  // namespace app::http
