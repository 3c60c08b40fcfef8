// The bridge the Photoshop plug-in talks to: one BridgeState served on a loopback
// HTTP endpoint (registration, polling, results, file fetches, panel requests) and
// on the WebSocket endpoint (push). The back end creates one at start-up and
// reaches its state in-process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/bridge/bridge_state.h"

namespace app::bridge {

// Identity that /health reports, so other local programs recognise a running bridge.
inline constexpr const char* BRIDGE_SERVICE_NAME = "zelvor-ecommerce-workbench";
// The HTTP endpoint's Server header.
inline constexpr const char* BRIDGE_SERVER_HEADER = "ZelvorEcommerceBridge/0.1";
// Largest request body the HTTP endpoint reads (by Content-Length).
inline constexpr uint64_t BRIDGE_BODY_LIMIT = 2097152;

struct BridgeServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8787;     // HTTP; 0 picks a free port (tests)
  uint16_t ws_port = 8788;  // WebSocket; 0 picks a free port (tests)
  // Requests and handshakes whose Origin header names another origin are refused.
  std::string allowed_origin;
  // WORKBENCH_VERSION, reported by /health.
  std::string workbench_version;
  BridgeStateOptions state;
  double ws_handshake_timeout_seconds = 30.0;
  double ws_idle_ping_seconds = 60.0;
  double ws_send_timeout_seconds = 30.0;
  int ws_max_clients = 16;  // WebSocket connections at once (the plug-in keeps one)
  // How long start() waits for the WebSocket socket to be bound.
  double ws_ready_timeout_seconds = 2.0;
};

class BridgeServer {
 public:
  // Builds the state and binds the HTTP socket; throws std::system_error (with the
  // errno) when binding fails.
  explicit BridgeServer(BridgeServerOptions options);
  ~BridgeServer();  // stop()
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // The bound HTTP port.
  uint16_t port() const;
  // The WebSocket port while it is bound, else 0.
  uint16_t ws_port() const;

  // Serves HTTP on a background thread, then starts the WebSocket endpoint and
  // waits for its socket. Throws AppError "WebSocket 桥接端口 {port} 绑定失败" when
  // it is not bound in time; the HTTP half keeps serving then.
  void start();
  // Stops both endpoints and joins their threads.
  void stop();

  BridgeState& state();
  std::shared_ptr<BridgeState> shared_state();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Start-up self check of the bridge component: the WebSocket accept computation
// on the RFC 6455 sample and a command round trip through a state. Throws
// std::runtime_error naming what failed.
void self_check();

}  // namespace app::bridge
