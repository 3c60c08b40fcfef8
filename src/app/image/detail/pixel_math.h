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

// Nearest 8-bit level of a float, halves to even, clamped to 0..255 (NaN gives 0). Adding
// and removing 1.5 * 2^23 rounds in the default rounding mode without a library call, so
// loops over it vectorise.
inline uint8_t round_to_u8(float v) {
  v = v > 0.f ? v : 0.f;
  v = v < 255.f ? v : 255.f;
  constexpr float kMagic = 12582912.f;
  return uint8_t(int((v + kMagic) - kMagic));
}

}  // namespace app::image::detail
