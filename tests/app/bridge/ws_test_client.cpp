#include "ws_test_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "app/common/clock.h"
#include "support/http_client.h"

namespace bridgetest {
namespace {

// Monotonic seconds `timeout_ms` from now.
double deadline_after(int timeout_ms) { return app::monotonic_seconds() + timeout_ms / 1000.0; }

// Waits until `fd` has bytes (or an end of stream) to read; false once `deadline` passed.
bool readable_before(int fd, double deadline) {
  const int left = static_cast<int>((deadline - app::monotonic_seconds()) * 1000);
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, left) > 0;
}

}  // namespace

RawSocket::RawSocket(int port) : fd_(testsupport::connect_loopback(port)) {
  if (fd_ < 0) throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
}

RawSocket::~RawSocket() { ::close(fd_); }

bool RawSocket::send_bytes(const std::string& bytes) { return testsupport::send_all(fd_, bytes); }

std::string RawSocket::read_exact(size_t n, int timeout_ms) {
  std::string out;
  const double deadline = deadline_after(timeout_ms);
  while (out.size() < n && readable_before(fd_, deadline)) {
    char buf[65536];
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string RawSocket::read_until(const std::string& terminator, int timeout_ms) {
  std::string out;
  const double deadline = deadline_after(timeout_ms);
  while (out.find(terminator) == std::string::npos && readable_before(fd_, deadline)) {
    char c;
    if (::recv(fd_, &c, 1, 0) <= 0) break;
    out += c;
  }
  return out;
}

bool RawSocket::closed_within(int timeout_ms) {
  const double deadline = deadline_after(timeout_ms);
  while (readable_before(fd_, deadline)) {
    char buf[4096];
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

std::string RawSocket::handshake(const std::string& key, const std::string& extra) {
  send_bytes(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
      key + "\r\n" + extra + "\r\n");
  return read_until("\r\n\r\n");
}

bool RawSocket::send_frame(uint8_t opcode, const std::string& payload, bool masked) {
  std::string frame =
      app::bridge::detail::encode_frame(static_cast<uint8_t>(0x80 | opcode), payload);
  if (!masked) return send_bytes(frame);
  // Set the mask bit and insert the key after the length bytes.
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  size_t header = frame.size() - payload.size();
  frame[1] = static_cast<char>(frame[1] | 0x80);
  std::string out = frame.substr(0, header);
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
  return send_bytes(out);
}

std::optional<app::bridge::detail::Frame> RawSocket::read_frame(int timeout_ms) {
  app::bridge::detail::Frame frame;
  auto read = [&](char* buf, size_t n) {
    std::string got = read_exact(n, timeout_ms);
    if (got.size() != n) return false;
    std::copy(got.begin(), got.end(), buf);
    return true;
  };
  if (app::bridge::detail::read_frame(read, frame) != app::bridge::detail::FrameRead::kFrame)
    return std::nullopt;
  return frame;
}

std::string simulator_path() { return std::string(APP_SOURCE_DIR) + "/tests/peers/plugin_sim.js"; }

}  // namespace bridgetest
