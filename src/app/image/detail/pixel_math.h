// Integer pixel arithmetic shared by compositing, conversion and codecs, with the rounding
// of the reference imaging library.
#pragma once

#include <cstdint>

namespace app::image::detail {

// round(a / 255) for 0 <= a <= 255 * 255 + 127, without a division.
inline uint32_t div255(uint32_t a) {
  const uint32_t t = a + 128;
  return ((t >> 8) + t) >> 8;
}

// ITU-R 601-2 luma in 16-bit fixed point (19595, 38470, 7471 are the weights * 65536).
inline uint8_t luma(uint32_t r, uint32_t g, uint32_t b) {
  return uint8_t((r * 19595 + g * 38470 + b * 7471 + 0x8000) >> 16);
}

inline uint8_t clip8(int v) { return v < 0 ? 0 : v > 255 ? 255 : uint8_t(v); }

}  // namespace app::image::detail
