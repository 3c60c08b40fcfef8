#include "app/bridge/detail/ws_protocol.h"

#include <algorithm>

#include "app/common/base64.h"
#include "app/common/text.h"
#include "app/platform/crypto.h"

namespace app::bridge::detail {
namespace {

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Length of the valid UTF-8 sequence at the start of `s`, 0 if invalid.
size_t utf8_sequence_length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> handshake_header_lines(std::string_view request) {
  std::vector<std::pair<std::string, std::string>> lines;
  const std::string text = replace_invalid_utf8(request);
  std::string_view rest(text);
  bool first = true;
  while (true) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    if (!first) {
      // field-name ":" OWS field-value OWS, as an HTTP parser reads it, so a header
      // written without the space still counts (and is checked).
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon > 0)
        lines.emplace_back(to_lower_ascii(trim(line.substr(0, colon))),
                           trim(line.substr(colon + 1)));
    }
    first = false;
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 2);
  }
  return lines;
}

std::map<std::string, std::string> parse_handshake_headers(std::string_view request) {
  std::map<std::string, std::string> headers;
  for (auto& [name, value] : handshake_header_lines(request)) headers[name] = std::move(value);
  return headers;
}

std::string websocket_accept(std::string_view key) {
  std::string input(key);
  input += kWebSocketGuid;
  const auto digest = platform::sha1(input);
  return base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::variant<std::string, HandshakeRefusal> answer_handshake(std::string_view request,
                                                             std::string_view allowed_origin) {
  const auto lines = handshake_header_lines(request);
  // The local API's rule: every Origin header present, an empty one too, must name the
  // allowed origin exactly.
  for (const auto& [name, value] : lines)
    if (name == "origin" && value != allowed_origin)
      return HandshakeRefusal{"origin not allowed: " + value};
  std::string key;
  for (const auto& [name, value] : lines)
    if (name == "sec-websocket-key") key = value;
  if (key.empty()) return HandshakeRefusal{"missing Sec-WebSocket-Key"};
  return std::string(
             "HTTP/1.1 101 Switching Protocols\r\n"
             "Upgrade: websocket\r\n"
             "Connection: Upgrade\r\n"
             "Sec-WebSocket-Accept: ") +
         websocket_accept(key) + "\r\n\r\n";
}

FrameRead read_frame(const ReadExact& read, Frame& out, uint64_t max_payload) {
  unsigned char head[2];
  if (!read(reinterpret_cast<char*>(head), 2)) return FrameRead::kEnd;
  out.opcode = head[0] & 0x0F;
  const bool masked = (head[1] & 0x80) != 0;
  uint64_t length = head[1] & 0x7F;
  if (length == 126 || length == 127) {
    unsigned char ext[8];
    const size_t n = length == 126 ? 2 : 8;
    if (!read(reinterpret_cast<char*>(ext), n)) return FrameRead::kEnd;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | ext[i];
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if (masked && !read(reinterpret_cast<char*>(mask), 4)) return FrameRead::kEnd;
  if (length > max_payload) return FrameRead::kTooLarge;
  // Grow the buffer as the bytes arrive, so a declared length costs memory only once
  // the peer really sends it.
  constexpr size_t kPiece = 1 << 20;
  out.payload.clear();
  while (out.payload.size() < length) {
    const size_t start = out.payload.size();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, length - start));
    out.payload.resize(start + n);
    if (!read(out.payload.data() + start, n)) return FrameRead::kEnd;
  }
  if (masked)
    for (size_t i = 0; i < out.payload.size(); ++i)
      out.payload[i] ^= static_cast<char>(mask[i % 4]);
  return FrameRead::kFrame;
}

std::string encode_frame(uint8_t head, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  frame += static_cast<char>(head);
  const uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n < 65536) {
    frame += static_cast<char>(126);
    frame += static_cast<char>((n >> 8) & 0xFF);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  frame += payload;
  return frame;
}

std::string encode_close(uint16_t code) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  return encode_frame(0x88, payload);
}

}  // namespace app::bridge::detail
