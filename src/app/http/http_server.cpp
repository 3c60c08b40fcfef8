#include "app/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cmath>
#include <optional>
#include <system_error>

#include "app/common/clock.h"
#include "app/http/request_reader.h"
#include "app/http/worker_pool.h"

namespace app::http {
namespace beast_http = boost::beast::http;

struct HttpServer::Pool : detail::WorkerPool {
  using WorkerPool::WorkerPool;
};

const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  return nullptr;
}

std::string_view reason_phrase(int status) {
  auto r = beast_http::obsolete_reason(static_cast<beast_http::status>(status));
  return {r.data(), r.size()};
}

HttpServer::HttpServer(ServerOptions options, Handler handler, FaultHandler on_fault)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      on_fault_(std::move(on_fault)),
      pool_(std::make_shared<Pool>(options_.keep_idle_workers)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::bind() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    throw std::system_error(EINVAL, std::generic_category(), "bad host " + options_.host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category());
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
}

void HttpServer::serve_forever() {
  while (!stopping_) {
    int lfd = listen_fd_.load();
    if (lfd < 0) break;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) break;
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        sleep_for_seconds(0.05);  // out of descriptors: let running requests finish
        continue;
      }
      break;
    }
    pool_->run([this, fd] { serve_connection(fd); });
  }
}

void HttpServer::stop() {
  stopping_ = true;
  int fd = listen_fd_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);  // wakes a blocked accept()
    ::close(fd);
  }
}

namespace {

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

void send_response(int fd, const Response& r, int version) {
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
  if (!has_length && !bodiless) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  // One request per connection: an HTTP/1.1 client must be told so (RFC 9112 9.6).
  if (!has_connection && version != 10) out += "Connection: close\r\n";
  out += "\r\n";
  if (r.body.size() < 65536) {
    out += r.body;
    send_all(fd, out);
  } else if (send_all(fd, out)) {
    send_all(fd, r.body);
  }
}

}  // namespace

void HttpServer::serve_connection(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  detail::RequestReader reader(options_.body_limit);
  using State = detail::RequestReader::State;
  const double deadline = monotonic_seconds() + options_.read_timeout_seconds;
  bool timed_out = false;
  char chunk[16384];

  while (reader.state() == State::kNeedMore) {
    if (reader.take_continue_request()) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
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
      answer = handler_(req);
    } else if (reader.state() == State::kFailed) {
      if (on_fault_)
        answer = on_fault_(reader.fault(), reader.error_text());
      else
        answer = Response{400, {}, {}};
    } else if (timed_out && reader.got_some()) {
      // An idle connection that never sent a byte (a browser's preconnect) is
      // closed quietly; a request cut short is answered.
      if (on_fault_)
        answer = on_fault_(RequestFault::kTimedOut, "request timed out");
      else
        answer = Response{408, {}, {}};
    }
  } catch (const std::exception& e) {
    answer = Response{500, {{"Content-Type", "text/plain; charset=utf-8"}}, e.what()};
  }
  if (answer && answer->status != 0) send_response(fd, *answer, version);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace app::http
