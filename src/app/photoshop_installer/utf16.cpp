#include "app/photoshop_installer/detail/utf16.h"

#include <cstdint>

#include "app/common/text.h"

namespace app::photoshop_installer::detail {
namespace {

void append_utf16le(std::string& out, uint32_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

}  // namespace

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  auto unit = [&](size_t i) -> uint32_t {
    const auto a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::string out;
  const size_t n = bytes.size() / 2 * 2;
  for (size_t i = 0; i < n; i += 2) {
    uint32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 2 < n && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8_to_utf16le(std::string_view s) {
  std::string out;
  for (char32_t c : utf8_to_u32(s)) {
    if (c >= 0x10000) {
      c -= 0x10000;
      append_utf16le(out, 0xD800 + (c >> 10));
      append_utf16le(out, 0xDC00 + (c & 0x3FF));
    } else {
      append_utf16le(out, c);
    }
  }
  return out;
}

}  // namespace app::photoshop_installer::detail
