#include "app/common/base64.h"

#include <array>
#include <cstdint>

namespace app {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool is_base64_letter(char c) { return base64_value(c) >= 0; }

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Letter values by byte; 64 marks "=", 255 anything outside the alphabet.
constexpr std::array<uint8_t, 256> kDecodeTable = [] {
  std::array<uint8_t, 256> t{};
  t.fill(255);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  t['='] = 64;
  return t;
}();

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t groups = text.size() / 4;
  std::string out(groups * 3, '\0');
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  // Every group but the last holds four letters; any "=" or stray byte there fails.
  for (size_t g = 0; g + 1 < groups; ++g, in += 4, dst += 3) {
    const uint32_t a = kDecodeTable[in[0]], b = kDecodeTable[in[1]], c = kDecodeTable[in[2]],
                   d = kDecodeTable[in[3]];
    if ((a | b | c | d) >= 64) return std::nullopt;
    const uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    dst[0] = static_cast<uint8_t>(n >> 16);
    dst[1] = static_cast<uint8_t>(n >> 8);
    dst[2] = static_cast<uint8_t>(n);
  }
  // The last group may end in "=" or "==", never with a letter after a "=".
  const uint32_t a = kDecodeTable[in[0]], b = kDecodeTable[in[1]], c = kDecodeTable[in[2]],
                 d = kDecodeTable[in[3]];
  if (a >= 64 || b >= 64 || c == 255 || d == 255 || (c == 64 && d != 64)) return std::nullopt;
  const int pad = (c == 64) + (d == 64);
  const uint32_t n = (a << 18) | (b << 12) | ((c & 63) << 6) | (d & 63);
  dst[0] = static_cast<uint8_t>(n >> 16);
  if (pad < 2) dst[1] = static_cast<uint8_t>(n >> 8);
  if (pad < 1) dst[2] = static_cast<uint8_t>(n);
  out.resize(out.size() - pad);
  return out;
}

}  // namespace app
