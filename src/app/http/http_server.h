// A small HTTP/1.x server for loopback use: one request per connection, each
// connection served start to end on a thread of its own. Idle workers wait in
// accept() themselves and are reused; when none is left a new one is started, so a
// request never waits behind a slow one. The connections served at once are capped
// (and with them the threads): past the cap a connection is turned away at once on the
// accepting thread, which never waits for it. Used by the local API and by the bridge's
// HTTP endpoint; what the answers contain (headers, bodies, logging) is the caller's
// business.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform/files.h"

namespace app::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;        // as sent, e.g. "GET"
  std::string target;        // request target, e.g. "/api/health?x=1"
  int version = 11;          // 10 or 11
  std::string request_line;  // "GET /api/health HTTP/1.1"
  Headers headers;           // in order, names as sent
  std::string body;

  // First header with this name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

// A body sent straight from an open file instead of from memory, so an answer of any
// size costs a fixed buffer: `size` bytes from the file's start. Owns the open file.
class FileBody {
 public:
  FileBody(platform::File file, uint64_t size) : file_(std::move(file)), size_(size) {}
  const platform::File& file() const { return file_; }
  uint64_t size() const { return size_; }

 private:
  platform::File file_;
  uint64_t size_;
};

struct Response {
  int status = 200;
  // Written as given; Content-Length is added when absent, and "Connection: close"
  // for HTTP/1.1 peers (the connection always closes after the answer).
  Headers headers;
  std::string body;
  // When set, sent in place of `body`. A file that shrinks meanwhile ends the answer
  // short (the peer sees fewer bytes than announced); a peer that stops reading for
  // the read time-out ends it too.
  std::shared_ptr<FileBody> file = nullptr;
};

// Why a request could not be read. A connection that stays idle without sending a
// byte until the time-out, or closes without a byte, is closed without a fault.
// kBusy: every connection slot was taken (or no thread could be started), so the
// request was not read.
enum class RequestFault { kMalformed, kBodyTooLarge, kTimedOut, kBusy };

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;                   // 0 picks a free port (tests)
  uint64_t body_limit = 64ull << 20;   // larger bodies are refused
  double read_timeout_seconds = 30.0;  // whole request, headers and body
  int keep_idle_workers = 8;           // idle threads kept for reuse
  // Connections served at once. `reserved_connections` of them are threads started with
  // the server that take only a connection whose whole request came with it (a local
  // client's): peers that open connections and send slowly or not at all cannot take
  // every slot, nor the threads left to make; they hold a slot for the read time-out at
  // most.
  int max_connections = 64;
  int reserved_connections = 4;
  // A request that is still answered when every slot is taken, on the accepting thread
  // itself (so only a cheap one, a health check), when it arrived whole with its
  // connection. Unset: none.
  std::function<bool(const Request&)> serve_when_full;
};

// Runs on the connection's own thread. An exception escaping it is answered 500.
// A request with "Expect: 100-continue" gets the interim answer before its body.
using Handler = std::function<Response(Request&)>;
// Called when a request cannot be read; `text` is the protocol error's text. The
// returned answer is sent unless the peer is gone (status 0 sends nothing).
using FaultHandler = std::function<Response(RequestFault fault, const std::string& text)>;

class HttpServer {
 public:
  HttpServer(ServerOptions options, Handler handler, FaultHandler on_fault);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. Throws std::system_error carrying the errno of the failure.
  void bind();
  // The bound port (after bind()).
  uint16_t port() const { return port_; }
  // Serves until stop(), then returns. Connections are accepted by worker threads;
  // the calling thread only waits.
  void serve_forever();
  // Stops listening (new connections are refused) and makes serve_forever() return;
  // requests already accepted run to their end. Safe from any thread and
  // async-signal-safe (an atomic store, shutdown(2), write(2)), so a signal handler
  // may call it.
  void stop();

  // Implementation state shared with the worker threads (http_server.cpp).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  uint16_t port_ = 0;
};

// Reason phrase of a status ("OK", "Not Found", ...).
std::string_view reason_phrase(int status);

}  // namespace app::http
