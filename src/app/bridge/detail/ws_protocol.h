// The WebSocket subset the bridge speaks (RFC 6455, server side), as pure functions
// over bytes so the socket code stays thin and the parsers can be fuzzed: the
// opening handshake and single frames.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace app::bridge::detail {

inline constexpr size_t HANDSHAKE_PIECE_BYTES = 4096;
inline constexpr size_t HANDSHAKE_MAX_BYTES = 16384;
// Frames whose declared payload is longer are refused (close 1009) instead of read.
inline constexpr uint64_t MAX_FRAME_BYTES = 64ull << 20;

inline constexpr uint8_t OP_CONTINUATION = 0x0;
inline constexpr uint8_t OP_TEXT = 0x1;
inline constexpr uint8_t OP_BINARY = 0x2;
inline constexpr uint8_t OP_CLOSE = 0x8;
inline constexpr uint8_t OP_PING = 0x9;
inline constexpr uint8_t OP_PONG = 0xA;

inline constexpr uint16_t CLOSE_NORMAL = 1000;
inline constexpr uint16_t CLOSE_TOO_BIG = 1009;

// Invalid UTF-8 sequences become U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

// Header lines of a handshake request in order: every line after the first with a
// ":" after a non-empty name; the name in lower case, name and value trimmed of
// spaces and tabs. The bytes are decoded as UTF-8 with replacement first.
std::vector<std::pair<std::string, std::string>> handshake_header_lines(std::string_view request);
// The same as a map (later lines win).
std::map<std::string, std::string> parse_handshake_headers(std::string_view request);

// Base64 of SHA-1 of key + the RFC 6455 GUID.
std::string websocket_accept(std::string_view key);

// The server's answer to a complete handshake request, or the reason to refuse it.
// `allowed_origin`: a request with an Origin header (even an empty one) that names
// another origin is refused, whichever of several it is.
struct HandshakeRefusal {
  std::string error;
};
std::variant<std::string, HandshakeRefusal> answer_handshake(std::string_view request,
                                                             std::string_view allowed_origin);

struct Frame {
  uint8_t opcode = 0;
  std::string payload;
};

enum class FrameRead {
  kFrame,     // `out` holds the frame
  kEnd,       // end of stream before a whole frame
  kTooLarge,  // declared length above the limit; nothing more was read
};

// Fills exactly `n` bytes, false at end of stream. May throw on a socket error.
using ReadExact = std::function<bool(char* buffer, size_t n)>;

// Reads one frame: 2 header bytes (opcode = low 4 bits, masked = top bit of the
// second byte), the 16- or 64-bit length forms, the mask, the payload, unmasked.
// Unmasked client frames are accepted.
FrameRead read_frame(const ReadExact& read, Frame& out, uint64_t max_payload = MAX_FRAME_BYTES);

// A whole unmasked server frame with the first byte `head` (0x81 text, 0x89 ping...)
// and the shortest length form of the three.
std::string encode_frame(uint8_t head, std::string_view payload);
// Close frame with a status code.
std::string encode_close(uint16_t code);

}  // namespace app::bridge::detail
