#include "app/http/http_server.h"

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app/common/clock.h"
#include "app/common/text.h"
#include "app/http/request_reader.h"
#include "app/platform/socket.h"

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
  platform::SocketHandle listen_fd = platform::kNoSocket;
  platform::Waker wake;  // serve_forever() and the acceptors wait on it
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  int idle_acceptors = 0;  // workers blocked in (or about to enter) accept()

  ~Shared() {
    if (listen_fd != platform::kNoSocket) platform::close_socket(listen_fd);
  }
};

const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equals_ignore_case(k, name)) return &v;
  return nullptr;
}

std::string_view reason_phrase(int status) {
  auto r = beast_http::obsolete_reason(static_cast<beast_http::status>(status));
  return {r.data(), r.size()};
}

namespace {
using Shared = HttpServer::Shared;

void send_response(platform::SocketHandle fd, const Response& r, int version,
                   double timeout_seconds) {
  std::string out;
  out.reserve(256 + r.body.size());
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += reason_phrase(r.status);
  out += "\r\n";
  bool has_length = false, has_connection = false;
  for (const auto& [k, v] : r.headers) {
    if (equals_ignore_case(k, "Content-Length")) has_length = true;
    if (equals_ignore_case(k, "Connection")) has_connection = true;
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
    if (platform::send_all(fd, out) && !bodiless) {
      // A peer that stops reading fails the send after the time-out set on the socket.
      platform::set_send_timeout(fd, timeout_seconds);
      platform::send_file(fd, r.file->file(), r.file->size());
    }
    return;
  }
  platform::send_all(fd, out, r.body);
}

// The answer is written in one call and followed by shutdown(), which pushes out
// any partial segment, so Nagle's algorithm never delays it.
void serve_connection(const Shared& s, platform::SocketHandle fd) {
  detail::RequestReader reader(s.options.body_limit);
  using State = detail::RequestReader::State;
  const double deadline = monotonic_seconds() + s.options.read_timeout_seconds;
  bool timed_out = false;
  char chunk[16384];
  bool first = true;

  while (reader.state() == State::kNeedMore) {
    if (reader.take_continue_request()) platform::send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (first) {
      // The request has usually arrived with the connection: read it without a poll.
      first = false;
      const platform::IoResult got = platform::receive_some(fd, chunk, sizeof chunk, true);
      if (got.status == platform::IoStatus::kDone) {
        reader.feed(std::string_view(chunk, got.bytes));
        continue;
      }
      if (got.status == platform::IoStatus::kClosed) break;  // closed without a byte
    }
    double left = deadline - monotonic_seconds();
    const platform::WaitResult pr =
        left <= 0 ? platform::WaitResult::kTimedOut
                  : platform::wait_readable(fd, static_cast<int>(std::ceil(left * 1000)));
    if (pr == platform::WaitResult::kTimedOut) {
      timed_out = true;
      break;
    }
    const platform::IoResult got = pr == platform::WaitResult::kFailed
                                       ? platform::IoResult{}
                                       : platform::receive_some(fd, chunk, sizeof chunk, false);
    if (got.status != platform::IoStatus::kDone) {
      // A peer that closes (or resets) before sending anything just goes away.
      if (!reader.got_some()) break;
      reader.finish();
      break;
    }
    reader.feed(std::string_view(chunk, got.bytes));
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
  platform::shutdown_send(fd);
  platform::close_socket(fd);
}

// A worker blocks in accept(); the one that gets a connection makes sure another
// worker is waiting to accept (starting one if none is), then serves the connection
// start to end on its own thread. Afterwards it goes back to accepting, or ends when
// enough workers already wait. So no request waits behind another, and no hand-off
// between threads sits on a request's path.
void accept_loop(std::shared_ptr<HttpServer::Shared> s) {
  for (;;) {
    const platform::Accepted a = platform::accept_connection(s->listen_fd, s->wake);
    if (s->stopping.load()) {
      if (a.status == platform::AcceptStatus::kAccepted) platform::close_socket(a.socket);
      break;
    }
    if (a.status == platform::AcceptStatus::kRetry) continue;
    if (a.status == platform::AcceptStatus::kOutOfResources) {
      sleep_for_seconds(0.05);  // out of descriptors: let running requests finish
      continue;
    }
    if (a.status != platform::AcceptStatus::kAccepted) break;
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
    serve_connection(*s, a.socket);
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
  platform::ListenOptions listen;
  listen.host = shared_->options.host;
  listen.port = shared_->options.port;
  listen.backlog = 128;
  // Wake a worker only once the request's first bytes are there (HTTP clients speak
  // first), so it reads them at once instead of waiting again.
  listen.defer_accept = true;
  std::error_code error;
  const platform::SocketHandle fd = platform::listen_tcp(listen, error);
  if (error == std::errc::invalid_argument)
    throw std::system_error(error, "bad host " + shared_->options.host);
  if (fd == platform::kNoSocket) throw std::system_error(error);
  port_ = platform::local_port(fd);
  shared_->listen_fd = fd;
}

void HttpServer::serve_forever() {
  Shared& s = *shared_;
  if (s.listen_fd == platform::kNoSocket || s.stopping.load()) return;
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
  s.wake.wait();
}

void HttpServer::stop() {
  Shared& s = *shared_;
  s.stopping.store(true);
  platform::stop_accepting(s.listen_fd, s.wake);  // wakes every acceptor and serve_forever()
}

}  // namespace app::http
