#include "app/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <cmath>
#include <optional>
#include <strings.h>
#include <system_error>

#include "app/common/clock.h"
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

HttpServer::~HttpServer() {
  stop();
}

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
  bool has_length = false;
  for (const auto& [k, v] : r.headers) {
    if (::strcasecmp(k.c_str(), "Content-Length") == 0) has_length = true;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!has_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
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

  beast_http::request_parser<beast_http::string_body> parser;
  parser.eager(true);
  parser.header_limit(64 * 1024);
  parser.body_limit(options_.body_limit);

  const double deadline = monotonic_seconds() + options_.read_timeout_seconds;
  std::string buffer;
  buffer.reserve(4096);
  boost::system::error_code ec;
  std::optional<std::pair<RequestFault, std::string>> fault;
  bool peer_gone = false;
  char chunk[16384];

  while (!parser.is_done()) {
    // Feed whatever is buffered before reading more.
    if (!buffer.empty()) {
      size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
      buffer.erase(0, used);
      if (ec == beast_http::error::need_more) {
        ec = {};
      } else if (ec) {
        fault.emplace(ec == beast_http::error::body_limit ? RequestFault::kBodyTooLarge
                                                          : RequestFault::kMalformed,
                      ec.message());
        break;
      }
      if (parser.is_done()) break;
      if (used > 0 && !buffer.empty()) continue;
    }
    double left = deadline - monotonic_seconds();
    if (left <= 0) {
      fault.emplace(RequestFault::kTimedOut, "Request timed out");
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) {
      fault.emplace(RequestFault::kTimedOut, "Request timed out");
      break;
    }
    ssize_t n = pr < 0 ? -1 : ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Peer closed before a whole request: tell the parser so it can finish a
      // body that ends with the connection, else this is a truncated request.
      parser.put_eof(ec);
      if (!ec && parser.is_done()) break;
      if (buffer.empty() && !parser.got_some()) peer_gone = true;
      else fault.emplace(RequestFault::kMalformed, ec ? ec.message() : "connection closed");
      break;
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }

  if (peer_gone) {
    ::close(fd);
    return;
  }

  if (fault) {
    Response r = on_fault_ ? on_fault_(fault->first, fault->second) : Response{400, {}, {}};
    if (r.status != 0) send_response(fd, r, 11);
  } else {
    auto msg = parser.release();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version();
    req.request_line = req.method + " " + req.target + " HTTP/" + std::to_string(msg.version() / 10) +
                       "." + std::to_string(msg.version() % 10);
    for (const auto& f : msg)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    Response r = handler_(req);
    send_response(fd, r, req.version);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace app::http
