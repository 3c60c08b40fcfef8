#include "app/http/http_server.h"

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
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
  int active = 0;          // connections served by the workers that accepted them
  // The reserved slots: threads started with the server, so that a local client's whole
  // request finds one even when no thread can be made any more. Each takes one connection
  // at a time from `handed`.
  struct Handed {
    platform::SocketHandle fd;
    std::unique_ptr<detail::RequestReader> reader;
    bool whole;  // else it has kArrivalSeconds to become whole
  };
  std::condition_variable reserve_cv;
  std::deque<Handed> handed;
  int idle_reserves = 0;
  bool deferred_accept = false;  // connections come with their first bytes

  ~Shared() {
    for (Handed& h : handed) platform::close_socket(h.fd);
    if (listen_fd != platform::kNoSocket) platform::close_socket(listen_fd);
  }
  // Ends the reserve threads once stop() was called (not from a signal handler).
  void release_reserves() {
    { std::lock_guard lock(mutex); }
    reserve_cv.notify_all();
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

// How long a reserved slot waits for a request that did not come whole.
constexpr double kArrivalSeconds = 1.0;
// How long the accepting thread waits for the first bytes of a connection it turns away
// (only where accept does not wait for them).
constexpr int kFirstBytesWaitMs = 20;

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

// Sends the answer, if any, then runs `release` (which gives the connection's slot back)
// before the peer can see the connection end: a client that saw it end finds the slot
// free.
void answer_and_close(const Shared& s, platform::SocketHandle fd,
                      const std::optional<Response>& answer, int version,
                      const std::function<void()>& release = nullptr) {
  if (answer && answer->status != 0)
    send_response(fd, *answer, version, s.options.read_timeout_seconds);
  if (release) release();
  platform::shutdown_send(fd);
  platform::close_socket(fd);
}

constexpr const char* kBusyText = "too many connections";

// The fault handler's answer, or a bare status without one.
Response fault_answer(const Shared& s, RequestFault fault, const std::string& text) {
  if (s.on_fault) return s.on_fault(fault, text);
  const int status = fault == RequestFault::kBusy       ? 503
                     : fault == RequestFault::kTimedOut ? 408
                                                        : 400;
  return Response{status, {}, {}};
}

enum class Arrival { kMore, kClosed };

// Feeds `reader` what the connection has brought so far, up to 64 KiB, without
// waiting. Connections are handed over with their first bytes (deferred accept), so a
// local client's request is usually all there.
Arrival read_arrived(platform::SocketHandle fd, detail::RequestReader& reader) {
  char chunk[16384];
  for (int i = 0; i < 4 && reader.state() == detail::RequestReader::State::kNeedMore; ++i) {
    const platform::IoResult got = platform::receive_some(fd, chunk, sizeof chunk, true);
    if (got.status == platform::IoStatus::kWouldBlock) break;
    if (got.status != platform::IoStatus::kDone) return Arrival::kClosed;
    reader.feed(std::string_view(chunk, got.bytes));
  }
  return Arrival::kMore;
}

// The answer is written in one call and followed by shutdown(), which pushes out
// any partial segment, so Nagle's algorithm never delays it. `reader` holds what
// read_arrived() took already.
// `arrival_only`: the connection has a reserved slot without having brought its whole
// request (systems without deferred accept); it gets kArrivalSeconds for it, then the
// kBusy answer.
void serve_connection(const Shared& s, platform::SocketHandle fd, detail::RequestReader& reader,
                      bool arrival_only, const std::function<void()>& release) {
  using State = detail::RequestReader::State;
  const double deadline = monotonic_seconds() +
                          (arrival_only ? std::min(kArrivalSeconds, s.options.read_timeout_seconds)
                                        : s.options.read_timeout_seconds);
  bool timed_out = false;
  char chunk[16384];

  while (reader.state() == State::kNeedMore) {
    if (reader.take_continue_request()) platform::send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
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
      answer = fault_answer(s, reader.fault(), reader.error_text());
    } else if (timed_out && arrival_only) {
      answer = fault_answer(s, RequestFault::kBusy, kBusyText);
    } else if (timed_out && reader.got_some()) {
      // An idle connection that never sent a byte (a browser's preconnect) is
      // closed quietly; a request cut short is answered.
      answer = fault_answer(s, RequestFault::kTimedOut, "request timed out");
    }
  } catch (const std::exception& e) {
    answer = Response{500, {{"Content-Type", "text/plain; charset=utf-8"}}, e.what()};
  }
  answer_and_close(s, fd, answer, version, release);
}

// A connection that gets no slot, answered on the accepting thread without waiting
// for the peer: a whole request that serve_when_full admits is served, anything else
// gets the kBusy answer. The answer is small, so it fits the socket's send buffer.
void turn_away(const Shared& s, platform::SocketHandle fd, detail::RequestReader& reader) {
  using State = detail::RequestReader::State;
  // Where accept does not wait for data, a local client's health check may be a moment
  // behind its connection: a short wait, only for a connection that has sent nothing yet.
  if (!s.deferred_accept && !reader.got_some() &&
      platform::wait_readable(fd, kFirstBytesWaitMs) == platform::WaitResult::kReady)
    read_arrived(fd, reader);
  std::optional<Response> answer;
  int version = 11;
  try {
    if (reader.state() == State::kDone) {
      Request req = reader.take();
      version = req.version;
      if (s.options.serve_when_full && s.options.serve_when_full(req)) answer = s.handler(req);
    }
    if (!answer) answer = fault_answer(s, RequestFault::kBusy, kBusyText);
  } catch (const std::exception& e) {
    answer = Response{500, {{"Content-Type", "text/plain; charset=utf-8"}}, e.what()};
  }
  answer_and_close(s, fd, answer, version);
}

int reserve_count(const ServerOptions& o) {
  return std::clamp(o.reserved_connections, 0, std::max(0, o.max_connections));
}

// Gives the connection to an idle reserve thread; false when none is idle.
bool hand_to_reserve(Shared& s, platform::SocketHandle fd,
                     std::unique_ptr<detail::RequestReader>& reader, bool whole) {
  {
    std::lock_guard lock(s.mutex);
    if (s.idle_reserves == 0) return false;
    --s.idle_reserves;
    s.handed.push_back({fd, std::move(reader), whole});
  }
  s.reserve_cv.notify_one();
  return true;
}

void reserve_loop(std::shared_ptr<Shared> s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->reserve_cv.wait(lock, [&] { return s->stopping.load() || !s->handed.empty(); });
    if (s->handed.empty()) return;  // stopping
    Shared::Handed h = std::move(s->handed.front());
    s->handed.pop_front();
    lock.unlock();
    serve_connection(*s, h.fd, *h.reader, !h.whole, [&] {
      std::lock_guard idle(s->mutex);
      ++s->idle_reserves;
    });
    h.reader.reset();
    lock.lock();
  }
}

// A worker blocks in accept(); the one that gets a connection takes a slot for it,
// makes sure another worker is waiting to accept (starting one if none is), then
// serves the connection start to end on its own thread. Afterwards it goes back to
// accepting, or ends when enough workers already wait. So no request waits behind
// another, and no hand-off between threads sits on a request's path. A connection
// without a slot, or without a thread to take over accepting, is turned away by this
// thread, which stays the acceptor: accepting never stalls.
void accept_loop(std::shared_ptr<HttpServer::Shared> s) {
  const int open_slots =
      std::max(0, s->options.max_connections - std::max(0, s->options.reserved_connections));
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
    auto reader = std::make_unique<detail::RequestReader>(s->options.body_limit);
    if (read_arrived(a.socket, *reader) == Arrival::kClosed && !reader->got_some()) {
      platform::close_socket(a.socket);  // closed without a byte
      continue;
    }
    const bool whole = reader->state() != detail::RequestReader::State::kNeedMore;
    bool admitted = false, start_another = false;
    {
      std::lock_guard lock(s->mutex);
      if (s->active < open_slots) {
        admitted = true;
        ++s->active;
        start_another = --s->idle_acceptors == 0;
        if (start_another) ++s->idle_acceptors;
      }
    }
    if (start_another) {
      try {
        std::thread(accept_loop, s).detach();
      } catch (const std::system_error&) {
        // No thread to spare: this one goes on accepting (it counts as the idle one).
        std::lock_guard lock(s->mutex);
        --s->active;
        admitted = false;
      }
    }
    if (!admitted) {
      // Where accept does not wait for the first bytes, a local client's request may still
      // be on its way: a reserve gives it a moment.
      const bool may_reserve = whole || !s->deferred_accept;
      if (!(may_reserve && hand_to_reserve(*s, a.socket, reader, whole)))
        turn_away(*s, a.socket, *reader);
      continue;
    }
    bool enough_idle = false;
    serve_connection(*s, a.socket, *reader, false, [&] {
      std::lock_guard lock(s->mutex);
      --s->active;
      enough_idle = s->idle_acceptors >= s->options.keep_idle_workers;
      if (!enough_idle) ++s->idle_acceptors;
    });
    if (enough_idle) return;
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

HttpServer::~HttpServer() {
  stop();
  shared_->release_reserves();
}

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
  shared_->deferred_accept = platform::accept_defers_until_data();
}

void HttpServer::serve_forever() {
  Shared& s = *shared_;
  if (s.listen_fd == platform::kNoSocket || s.stopping.load()) return;
  for (int i = 0; i < reserve_count(s.options); ++i) {
    try {
      std::thread(reserve_loop, shared_).detach();
    } catch (const std::system_error&) {
      break;  // fewer reserved slots
    }
    std::lock_guard lock(s.mutex);
    ++s.idle_reserves;
  }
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
  s.release_reserves();
}

void HttpServer::stop() {
  Shared& s = *shared_;
  s.stopping.store(true);
  platform::stop_accepting(s.listen_fd, s.wake);  // wakes every acceptor and serve_forever()
}

}  // namespace app::http
