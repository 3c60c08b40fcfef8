#include "app/bridge/detail/ws_protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace app::bridge::detail {
namespace {

// Frames fed from a byte string, as the socket reader would.
FrameRead read_from(const std::string& bytes, Frame& out, uint64_t limit = MAX_FRAME_BYTES,
                    size_t* consumed = nullptr) {
  size_t pos = 0;
  auto read = [&](char* buf, size_t n) {
    if (bytes.size() - pos < n) return false;
    std::copy_n(bytes.data() + pos, n, buf);
    pos += n;
    return true;
  };
  FrameRead r = read_frame(read, out, limit);
  if (consumed) *consumed = pos;
  return r;
}

TEST(WsProtocol, AcceptValueOfTheRfcSample) {
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsProtocol, HandshakeHeadersSkipTheRequestLineAndLowerCaseNames) {
  auto h = parse_handshake_headers(
      "GET /a: b HTTP/1.1\r\nSec-WebSocket-Key: Ab==\r\nNoSeparator\r\nX-Colon:tight\r\n"
      "Origin: http://x: y\r\n\r\n");
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h["sec-websocket-key"], "Ab==");
  EXPECT_EQ(h["x-colon"], "tight");  // no space after the colon, as HTTP allows
  EXPECT_EQ(h["origin"], "http://x: y");
  EXPECT_EQ(h.count("get /a"), 0u);
}

TEST(WsProtocol, HandshakeDecodesInvalidUtf8WithReplacement) {
  auto h = parse_handshake_headers("GET / HTTP/1.1\r\nX-Bad: a\xff\xc3(b\r\n\r\n");
  EXPECT_EQ(h["x-bad"], "a\xEF\xBF\xBD\xEF\xBF\xBD(b");
  EXPECT_EQ(replace_invalid_utf8("中文\xed\xa0\x80"), "中文\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(WsProtocol, HandshakeAnswerIsExactlyTheFourLines) {
  auto answer = answer_handshake(
      "GET / HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "o");
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  EXPECT_EQ(std::get<std::string>(answer),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WsProtocol, HandshakeRefusals) {
  auto missing = answer_handshake("GET / HTTP/1.1\r\nHost: x\r\n\r\n", "http://ok");
  ASSERT_TRUE(std::holds_alternative<HandshakeRefusal>(missing));
  EXPECT_EQ(std::get<HandshakeRefusal>(missing).error, "missing Sec-WebSocket-Key");

  const std::string base = "GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\n";
  EXPECT_TRUE(std::holds_alternative<HandshakeRefusal>(
      answer_handshake(base + "Origin: http://evil.example\r\n\r\n", "http://ok")));
  EXPECT_TRUE(std::holds_alternative<std::string>(
      answer_handshake(base + "Origin: http://ok\r\n\r\n", "http://ok")));
  EXPECT_TRUE(std::holds_alternative<std::string>(answer_handshake(base + "\r\n", "http://ok")));
  EXPECT_TRUE(std::holds_alternative<std::string>(
      answer_handshake(base + "origin:\thttp://ok \r\n\r\n", "http://ok")));

  // The local API's Origin rule: empty values, values without the space, names with
  // stray blanks and a foreign origin among several are all refused.
  for (const char* origin_lines :
       {"Origin:\r\n", "Origin: \r\n", "Origin:http://evil.example\r\n",
        "Origin :http://evil.example\r\n", "Origin: http://ok\r\nOrigin: http://evil.example\r\n",
        "Origin: http://evil.example\r\nOrigin: http://ok\r\n"}) {
    auto answer = answer_handshake(base + origin_lines + "\r\n", "http://ok");
    EXPECT_TRUE(std::holds_alternative<HandshakeRefusal>(answer)) << origin_lines;
  }
}

TEST(WsProtocol, EncodeUsesTheShortestOfTheThreeLengthForms) {
  struct Case {
    size_t length;
    std::string header;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {200, std::string("\x81\x7e\x00\xc8", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {70000, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
  };
  for (const auto& c : cases) {
    std::string frame = encode_frame(0x81, std::string(c.length, 'x'));
    EXPECT_EQ(frame.size(), c.header.size() + c.length) << c.length;
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header) << c.length;
  }
  EXPECT_EQ(encode_close(1000), std::string("\x88\x02\x03\xe8", 4));
  EXPECT_EQ(encode_close(1009), std::string("\x88\x02\x03\xf1", 4));
}

TEST(WsProtocol, ReadsMaskedAndUnmaskedFramesInEveryLengthForm) {
  for (size_t length : {0u, 5u, 125u, 126u, 300u, 65535u, 65536u, 70000u}) {
    std::string payload(length, '\0');
    for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string plain = encode_frame(0x81, payload);
    Frame f;
    size_t used = 0;
    ASSERT_EQ(read_from(plain, f, MAX_FRAME_BYTES, &used), FrameRead::kFrame) << length;
    EXPECT_EQ(f.opcode, OP_TEXT);
    EXPECT_EQ(f.payload, payload);
    EXPECT_EQ(used, plain.size());

    // Same frame masked with a key: set the mask bit, insert the key, xor.
    const char key[4] = {'\x01', '\x7f', '\x80', '\xfe'};
    size_t header = plain.size() - length;
    std::string masked = plain.substr(0, header);
    masked[1] = static_cast<char>(masked[1] | 0x80);
    masked.append(key, 4);
    for (size_t i = 0; i < length; ++i) masked += static_cast<char>(payload[i] ^ key[i % 4]);
    ASSERT_EQ(read_from(masked, f), FrameRead::kFrame) << length;
    EXPECT_EQ(f.payload, payload);
  }
}

TEST(WsProtocol, OpcodeIgnoresTheFinAndReservedBits) {
  Frame f;
  ASSERT_EQ(read_from(std::string("\x79\x00", 2), f), FrameRead::kFrame);  // no FIN, RSV set, ping
  EXPECT_EQ(f.opcode, OP_PING);
}

TEST(WsProtocol, TruncatedFramesEndTheStream) {
  const std::string whole = encode_frame(0x81, std::string(300, 'q'));
  for (size_t cut : std::vector<size_t>{0, 1, 2, 3, 4, 100, whole.size() - 1}) {
    Frame f;
    EXPECT_EQ(read_from(whole.substr(0, cut), f), FrameRead::kEnd) << cut;
  }
}

TEST(WsProtocol, OversizeDeclaredLengthIsRefusedBeforeReadingIt) {
  std::string header(
      "\x81\xff\x00\x00\x01\x00\x00\x00\x00\x00"
      "abcd",
      14);  // 1 TiB, masked
  Frame f;
  size_t used = 0;
  EXPECT_EQ(read_from(header, f, MAX_FRAME_BYTES, &used), FrameRead::kTooLarge);
  EXPECT_EQ(used, header.size());
  EXPECT_EQ(read_from(encode_frame(0x81, std::string(11, 'x')), f, 10), FrameRead::kTooLarge);
  EXPECT_EQ(read_from(encode_frame(0x81, std::string(10, 'x')), f, 10), FrameRead::kFrame);
}

}  // namespace
}  // namespace app::bridge::detail
