#include "app/bridge/ws_endpoint.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/bridge/contract.h"
#include "app/bridge/detail/ws_protocol.h"
#include "app/common/clock.h"
#include "app/common/json.h"
#include "app/common/log.h"
#include "app/common/text.h"
#include "app/platform/socket.h"

namespace app::bridge {
namespace {

using detail::Frame;

constexpr double kStarvedRetrySeconds = 0.1;
using detail::FrameRead;

using platform::SocketHandle;

std::string errno_text(int err) { return platform::socket_error_text(err); }

enum class Readable { kReady, kTimeout, kError };

Readable wait_readable(SocketHandle fd, double seconds) {
  const double deadline = monotonic_seconds() + seconds;
  while (true) {
    double left = deadline - monotonic_seconds();
    if (left <= 0) return Readable::kTimeout;
    const platform::WaitResult r =
        platform::wait_readable(fd, static_cast<int>(std::ceil(left * 1000)));
    if (r == platform::WaitResult::kFailed) return Readable::kError;
    if (r == platform::WaitResult::kTimedOut) continue;  // re-check the deadline
    return Readable::kReady;
  }
}

// One plug-in connection. Frames go out whole under the send lock; the socket is
// shut down by close() and released when the last owner lets go, so a sender on
// another thread never writes to a reused descriptor.
class WsConnection : public PushClient {
 public:
  WsConnection(SocketHandle fd, std::string peer, double send_timeout_seconds)
      : fd_(fd), peer_(std::move(peer)), send_timeout_seconds_(send_timeout_seconds) {}
  ~WsConnection() override { platform::close_socket(fd_); }

  const std::string& peer() const { return peer_; }
  bool is_closed() const override { return closed_; }
  // Waits for the next frame's first byte (buffered bytes count at once).
  Readable wait_for_data(double seconds) const {
    return read_pos_ < read_buffer_.size() ? Readable::kReady : wait_readable(fd_, seconds);
  }

  bool send_text(std::string_view text) override {
    return send_frame(detail::encode_frame(0x81, text));
  }
  bool send_ping() { return send_frame(std::string("\x89\x00", 2)); }
  void send_pong(std::string_view payload) {
    send_frame(detail::encode_frame(0x8A, payload.substr(0, 125)));
  }
  void send_close(uint16_t code = detail::CLOSE_NORMAL) {
    send_frame(detail::encode_close(code));
    closed_ = true;
  }
  void close() {
    closed_ = true;
    platform::shutdown_both(fd_);
  }

  // Reads the handshake request and answers it; the refusal text on failure. `join` runs
  // just before the answer goes out, under the send lock: a client that has seen the answer
  // is already among the push targets, and a push that picks it meanwhile waits for the
  // lock, so no frame can precede the answer.
  std::optional<std::string> handshake(double timeout_seconds, const std::string& allowed_origin,
                                       const std::function<void()>& join) {
    std::string data;
    const double deadline = monotonic_seconds() + timeout_seconds;
    char piece[detail::HANDSHAKE_PIECE_BYTES];
    while (data.find("\r\n\r\n") == std::string::npos) {
      if (data.size() > detail::HANDSHAKE_MAX_BYTES) return "handshake too large";
      Readable w = wait_readable(fd_, deadline - monotonic_seconds());
      if (w == Readable::kTimeout) return "timed out";
      if (w == Readable::kError) return errno_text(platform::last_socket_error());
      const platform::IoResult got = platform::receive_some(fd_, piece, sizeof piece, false);
      if (got.status == platform::IoStatus::kFailed) return errno_text(got.error);
      if (got.status != platform::IoStatus::kDone) return "empty handshake";
      data.append(piece, got.bytes);
    }
    auto answer = detail::answer_handshake(data, allowed_origin);
    if (auto* refusal = std::get_if<detail::HandshakeRefusal>(&answer)) return refusal->error;
    std::lock_guard lock(send_mutex_);
    join();
    if (!send_locked(std::get<std::string>(answer))) return "sending the handshake answer failed";
    return std::nullopt;
  }

  // Reads one frame; a read error or a stall of `stall_seconds` inside a frame
  // reads as end of stream.
  FrameRead recv_frame(Frame& out, double stall_seconds) {
    auto read_exact = [&](char* buffer, size_t n) {
      size_t got = 0;
      while (got < n) {
        if (read_pos_ == read_buffer_.size() && !fill(stall_seconds)) return false;
        const size_t take = std::min(n - got, read_buffer_.size() - read_pos_);
        std::memcpy(buffer + got, read_buffer_.data() + read_pos_, take);
        read_pos_ += take;
        got += take;
      }
      return true;
    };
    return detail::read_frame(read_exact, out);
  }

 private:
  // A failed send may have cut a frame short, so nothing more may follow it on this
  // stream: the socket is shut down, which also ends the client's own thread. The whole
  // frame has one deadline, so a peer that takes it a little at a time cannot stretch it.
  bool send_frame(std::string_view bytes) {
    std::lock_guard lock(send_mutex_);
    return send_locked(bytes);
  }
  bool send_locked(std::string_view bytes) {
    if (closed_) return false;
    const double deadline = monotonic_seconds() + send_timeout_seconds_;
    while (!bytes.empty()) {
      const platform::IoResult sent = platform::send_some_nonblocking(fd_, bytes);
      if (sent.status == platform::IoStatus::kWouldBlock) {
        const double left = deadline - monotonic_seconds();
        if (left > 0 && platform::wait_writable(fd_, static_cast<int>(std::ceil(left * 1000))) ==
                            platform::WaitResult::kReady)
          continue;
      }
      if (sent.status != platform::IoStatus::kDone) {
        close();
        return false;
      }
      bytes.remove_prefix(sent.bytes);
    }
    return true;
  }

  // Reads what the socket has (up to 64 KiB) into the empty buffer; false on end of
  // stream, a read error or a stall of `seconds`.
  bool fill(double seconds) {
    read_buffer_.resize(65536);
    read_pos_ = 0;
    bool waited = false;
    while (true) {
      // Try first: after the idle wait the bytes are usually there already.
      const platform::IoResult got =
          platform::receive_some(fd_, read_buffer_.data(), read_buffer_.size(), true);
      if (got.status == platform::IoStatus::kWouldBlock && !waited) {
        waited = true;
        if (wait_readable(fd_, seconds) == Readable::kReady) continue;
      }
      const bool ok = got.status == platform::IoStatus::kDone;
      read_buffer_.resize(ok ? got.bytes : 0);
      return ok;
    }
  }

  SocketHandle fd_;
  std::string peer_;
  double send_timeout_seconds_;
  std::atomic<bool> closed_{false};
  std::mutex send_mutex_;
  // Received bytes not yet taken by a frame (read only on the client's own thread).
  std::string read_buffer_;
  size_t read_pos_ = 0;
};

}  // namespace

struct WsEndpoint::Shared {
  std::shared_ptr<BridgeState> state;
  WsEndpointOptions options;
  std::atomic<bool> stop{false};
  std::atomic<SocketHandle> listen_fd{platform::kNoSocket};
  platform::Waker wake;  // ends the accept loop
  std::atomic<uint16_t> bound_port{0};
  std::thread accept_thread;

  std::mutex ready_mutex;
  std::condition_variable ready_cv;
  bool ready = false;

  std::mutex conns_mutex;
  std::vector<std::weak_ptr<WsConnection>> conns;
  int clients = 0;  // connections with a thread of their own, under conns_mutex

  // A connection's thread gives its place back, before the connection is closed: a client
  // that saw it close finds the place free.
  void release_client() {
    std::lock_guard lock(conns_mutex);
    --clients;
  }

  void raise_ready() {
    {
      std::lock_guard lock(ready_mutex);
      ready = true;
    }
    ready_cv.notify_all();
  }
};

namespace {

// One message from the plug-in; replies go back on the same connection.
void handle_message(BridgeState& state, WsConnection& conn, const std::string& payload) {
  if (!is_valid_utf8(payload)) return;
  nlohmann::json msg = parse_json_or_discarded(payload);
  if (msg.is_discarded()) return;
  if (!msg.is_object()) throw std::runtime_error("message is not a JSON object");
  auto get = [&](const char* key) { return json_member(msg, key); };
  const std::string type = json_text(get("type"));
  if (type == "register") {
    nlohmann::json p = get("payload");
    state.register_photoshop(p.is_object() ? p : nlohmann::json::object());
    conn.send_text(dump_json({{"type", "registered"}, {"ok", true}}));
  } else if (type == "command-ack") {
    state.ack_command(json_text(get("id")));
  } else if (type == "command-result") {
    const std::string id = json_text(get("id"));
    state.ack_command(id);
    state.finish_command(id, normalize_result(get("result")));
  } else if (type == "open") {
    std::string workflow = json_text(get("workflow"));
    std::string stored = state.set_workflow(workflow.empty() ? DEFAULT_WORKFLOW : workflow);
    conn.send_text(dump_json({{"type", "open-ack"}, {"ok", true}, {"workflow", stored}}));
  } else if (type == "focus") {
    state.request_focus();
  } else if (type == "ping") {
    conn.send_text(dump_json({{"type", "pong"}}));
  } else {
    conn.send_text(dump_json({{"type", "error"}, {"error", "unknown message type: " + type}}));
  }
}

// Frames until the connection or the endpoint closes; throws on a message that is
// not a JSON object and on an oversize frame.
void serve_frames(WsEndpoint::Shared& shared, WsConnection& conn) {
  const WsEndpointOptions& opt = shared.options;
  while (!conn.is_closed() && !shared.stop) {
    Readable w = conn.wait_for_data(opt.idle_ping_seconds);
    if (w == Readable::kTimeout) {
      if (!conn.send_ping()) return;
      continue;
    }
    if (w == Readable::kError) return;
    Frame frame;
    FrameRead r = conn.recv_frame(frame, opt.idle_ping_seconds);
    if (r == FrameRead::kEnd) return;
    if (r == FrameRead::kTooLarge) {
      conn.send_close(detail::CLOSE_TOO_BIG);
      throw std::runtime_error("frame larger than " + std::to_string(detail::MAX_FRAME_BYTES) +
                               " bytes refused");
    }
    switch (frame.opcode) {
      case detail::OP_CLOSE:
        conn.send_close(detail::CLOSE_NORMAL);
        return;
      case detail::OP_PING:
        conn.send_pong(frame.payload);
        break;
      case detail::OP_TEXT:
        handle_message(*shared.state, conn, frame.payload);
        break;
      default:  // pong, continuation, binary, reserved
        break;
    }
  }
}

// Text of the exception being handled; call only inside a catch block.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The client's own thread. Nothing may escape it: an exception leaving a thread
// ends the whole process.
void serve_client(std::shared_ptr<WsEndpoint::Shared> shared, std::shared_ptr<WsConnection> conn) {
  const WsEndpointOptions& opt = shared->options;
  std::optional<std::string> error;
  try {
    error = conn->handshake(opt.handshake_timeout_seconds, opt.allowed_origin,
                            [&] { shared->state->ws_add(conn); });
  } catch (...) {
    error = current_exception_text();
  }
  if (error) {
    shared->state->ws_remove(conn.get());
    log_line("[bridge-ws] Handshake failed from " + conn->peer() + ": " + *error);
    shared->release_client();
    conn->close();
    return;
  }
  try {
    log_line("[bridge-ws] Client connected: " + conn->peer());
    serve_frames(*shared, *conn);
  } catch (...) {
    log_line("[bridge-ws] Error handling " + conn->peer() + ": " + current_exception_text());
  }
  shared->state->ws_remove(conn.get());
  shared->release_client();
  conn->close();
  log_line("[bridge-ws] Client disconnected: " + conn->peer());
}

// Binds the listening socket and announces the port (or logs the failure); raises the
// ready signal either way. True when bound.
bool bind_listener(WsEndpoint::Shared& shared) {
  const WsEndpointOptions& opt = shared.options;
  const std::string where = opt.host + ":" + std::to_string(opt.port);
  platform::ListenOptions listen;
  listen.host = opt.host;
  listen.port = opt.port;
  listen.backlog = 4;
  std::error_code error;
  const SocketHandle fd = platform::listen_tcp(listen, error);
  if (fd == platform::kNoSocket) {
    const int err = error == std::errc::invalid_argument ? EINVAL : error.value();
    log_line("[bridge-ws] Cannot bind " + where + ": " + errno_text(err));
    shared.raise_ready();
    return false;
  }
  const uint16_t port = platform::local_port(fd);
  shared.listen_fd = fd;
  shared.bound_port = port;
  // Printed before the ready signal so the line precedes whatever start-up prints next.
  log_line("[bridge-ws] WebSocket server listening on " + opt.host + ":" + std::to_string(port));
  shared.raise_ready();
  return true;
}

void accept_loop(std::shared_ptr<WsEndpoint::Shared> shared) {
  const WsEndpointOptions& opt = shared->options;
  const SocketHandle fd = shared->listen_fd;
  bool starved = false;  // accept() is failing for want of descriptors or memory
  bool full = false;     // connections are being refused for the cap
  while (!shared->stop) {
    const platform::Accepted a = platform::accept_connection(fd, shared->wake);
    if (shared->stop) {
      if (a.status == platform::AcceptStatus::kAccepted) platform::close_socket(a.socket);
      break;
    }
    if (a.status == platform::AcceptStatus::kRetry) continue;
    // Out of descriptors or memory passes once running work lets go: wait a little and
    // accept again (one line per spell), or the plug-in could never reconnect.
    if (a.status == platform::AcceptStatus::kOutOfResources) {
      if (!starved)
        log_line("[bridge-ws] WARN accept_paused " + errno_text(a.error) + ", retrying");
      starved = true;
      sleep_for_seconds(kStarvedRetrySeconds);
      continue;
    }
    if (a.status != platform::AcceptStatus::kAccepted) break;
    const SocketHandle cfd = a.socket;
    if (starved) log_line("[bridge-ws] accept_resumed");
    starved = false;
    {
      std::lock_guard lock(shared->conns_mutex);
      const bool at_cap = shared->clients >= opt.max_clients;
      if (!at_cap) ++shared->clients;
      if (at_cap != full)
        log_line(at_cap ? "[bridge-ws] WARN clients_full " + std::to_string(opt.max_clients) +
                              " connections open, refusing new ones"
                        : std::string("[bridge-ws] clients_resumed"));
      full = at_cap;
    }
    if (full) {
      platform::close_socket(cfd);
      continue;
    }
    // A client that cannot be served (no thread left) is closed; accepting goes on.
    std::shared_ptr<WsConnection> conn;
    try {
      platform::set_no_delay(cfd);
      // A plug-in that stops reading must not hold a pusher for ever.
      conn = std::make_shared<WsConnection>(cfd, a.peer, std::max(opt.send_timeout_seconds, 0.001));
      {
        std::lock_guard lock(shared->conns_mutex);
        std::erase_if(shared->conns, [](const auto& w) { return w.expired(); });
        shared->conns.push_back(conn);
      }
      std::thread(serve_client, shared, conn).detach();
    } catch (const std::exception& e) {
      shared->release_client();
      if (conn) {
        conn->close();
        log_line("[bridge-ws] Error handling " + conn->peer() + ": " + e.what());
      } else {
        platform::close_socket(cfd);
      }
    }
  }
  shared->bound_port = 0;
  shared->listen_fd = platform::kNoSocket;
  platform::close_socket(fd);
  shared->raise_ready();
}

}  // namespace

WsEndpoint::WsEndpoint(std::shared_ptr<BridgeState> state, WsEndpointOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->state = std::move(state);
  shared_->options = std::move(options);
}

WsEndpoint::~WsEndpoint() { stop(); }

void WsEndpoint::start() {
  // Bound here, not on the accept thread: start-up waits for the port, and a new thread's
  // first run can come milliseconds late on a busy machine.
  if (bind_listener(*shared_)) shared_->accept_thread = std::thread(accept_loop, shared_);
}

bool WsEndpoint::wait_ready(double seconds) {
  std::unique_lock lock(shared_->ready_mutex);
  shared_->ready_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return shared_->ready; });
  return shared_->bound_port != 0;
}

uint16_t WsEndpoint::bound_port() const { return shared_->bound_port; }

void WsEndpoint::stop() {
  shared_->stop = true;
  const SocketHandle fd = shared_->listen_fd.load();
  platform::stop_accepting(fd, shared_->wake);
  std::vector<std::shared_ptr<WsConnection>> open;
  {
    std::lock_guard lock(shared_->conns_mutex);
    for (auto& w : shared_->conns)
      if (auto c = w.lock()) open.push_back(std::move(c));
    shared_->conns.clear();
  }
  for (auto& c : open) c->close();
  if (shared_->accept_thread.joinable() &&
      shared_->accept_thread.get_id() != std::this_thread::get_id())
    shared_->accept_thread.join();
}

}  // namespace app::bridge
