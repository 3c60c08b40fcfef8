// The bridge's WebSocket endpoint: a background accept thread on a TCP socket and
// one background thread per plug-in connection, speaking the small server-side
// subset of RFC 6455 that the plug-in needs (handshake, single frames, text, ping,
// pong, close). Messages go to and come from the shared BridgeState.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/bridge/bridge_state.h"

namespace app::bridge {

struct WsEndpointOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8788;  // 0 picks a free port (tests)
  // Handshakes with an Origin header naming another origin are refused.
  std::string allowed_origin;
  double handshake_timeout_seconds = 30.0;
  // A ping goes out after this long without a frame from the client.
  double idle_ping_seconds = 60.0;
  // A frame not sent whole within this long fails and closes the connection.
  double send_timeout_seconds = 30.0;
  // Connections at once, handshaking or open; past it a connection is closed at once
  // without an answer, so clients that connect and stay silent cannot make a thread each.
  int max_clients = 16;
};

class WsEndpoint {
 public:
  WsEndpoint(std::shared_ptr<BridgeState> state, WsEndpointOptions options);
  ~WsEndpoint();  // stop() and join the accept thread
  WsEndpoint(const WsEndpoint&) = delete;
  WsEndpoint& operator=(const WsEndpoint&) = delete;

  // Binds the listening socket, then starts the accept thread (accepting until stopped);
  // a failed bind is logged and starts no thread.
  void start();
  // Waits up to `seconds` for the bind attempt; true when the socket is bound.
  bool wait_ready(double seconds);
  // The bound port while listening, else 0.
  uint16_t bound_port() const;
  // Stops accepting, closes the listening socket and every open connection.
  void stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace app::bridge
