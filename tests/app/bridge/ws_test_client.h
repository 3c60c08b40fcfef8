// Raw WebSocket client for the bridge tests: plain sockets, so the tests see and
// send exactly the bytes on the wire.
#pragma once

#include <optional>
#include <string>

#include "app/bridge/detail/ws_protocol.h"

namespace bridgetest {

inline constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

// A connected TCP socket to 127.0.0.1:port (closed by the destructor).
class RawSocket {
 public:
  explicit RawSocket(int port);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool send_bytes(const std::string& bytes);
  // Reads until `terminator` is seen, the peer closes or `timeout_ms` passes.
  std::string read_until(const std::string& terminator, int timeout_ms = 5000);
  // Exactly `n` bytes, or fewer when the peer closed or the time ran out.
  std::string read_exact(size_t n, int timeout_ms = 5000);
  // True when the peer closes within `timeout_ms` (any bytes before are dropped).
  bool closed_within(int timeout_ms);
  // Handshake with `key` and extra header lines ("Name: v\r\n"); returns the answer.
  std::string handshake(const std::string& key = kSampleKey, const std::string& extra = "");
  // One client frame (masked unless `masked` is false).
  bool send_frame(uint8_t opcode, const std::string& payload, bool masked = true);
  bool send_text(const std::string& text) { return send_frame(0x1, text); }
  // The next frame from the server, none on close or time-out.
  std::optional<app::bridge::detail::Frame> read_frame(int timeout_ms = 5000);

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The plug-in simulator script (run it with testsupport::node_path()).
std::string simulator_path();

}  // namespace bridgetest
