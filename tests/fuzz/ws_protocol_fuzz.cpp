// The WebSocket handshake parser and frame reader on arbitrary bytes: the handshake
// answer of the whole input, then frames read from it until it runs out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/bridge/detail/ws_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ws = app::bridge::detail;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ws::answer_handshake(bytes, "http://localhost:5173");

  size_t pos = 0;
  auto read = [&](char* buffer, size_t n) {
    if (bytes.size() - pos < n) return false;
    bytes.copy(buffer, n, pos);
    pos += n;
    return true;
  };
  ws::Frame frame;
  while (ws::read_frame(read, frame) == ws::FrameRead::kFrame) {
    if (frame.opcode > 0xF) __builtin_trap();
    const std::string again =
        ws::encode_frame(static_cast<uint8_t>(0x80 | frame.opcode), frame.payload);
    size_t back = 0;
    ws::Frame copy;
    auto reread = [&](char* buffer, size_t n) {
      if (again.size() - back < n) return false;
      again.copy(buffer, n, back);
      back += n;
      return true;
    };
    if (ws::read_frame(reread, copy) != ws::FrameRead::kFrame || copy.payload != frame.payload ||
        back != again.size())
      __builtin_trap();  // what we send must read back as it was
  }
  return 0;
}
