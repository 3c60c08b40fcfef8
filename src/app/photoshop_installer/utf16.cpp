#include "app/photoshop_installer/detail/utf16.h"

#include <cstdint>

#include "app/platform/encoding.h"

namespace app::photoshop_installer::detail {

// The surrogate rules are the platform layer's; only the byte order is handled here.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]);
    units += static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  }
  return platform::utf16_to_utf8(units);
}

std::string utf8_to_utf16le(std::string_view s) {
  std::string out;
  for (const char16_t unit : platform::utf8_to_utf16(s)) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

}  // namespace app::photoshop_installer::detail
