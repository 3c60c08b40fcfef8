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

// round(v * a / 255) in 16 bits: v * a + 128 and the folded carry both stay below 65536,
// so loops over it run on 16-bit vector lanes. Equal to div255(v * a).
inline uint8_t mul_div255(uint8_t v, uint8_t a) {
  const uint16_t t = uint16_t(uint16_t(v) * a + 128);
  return uint8_t(uint16_t(t + (t >> 8)) >> 8);
}

// Copies n RGBA pixels with the colour multiplied by alpha.
inline void premultiply_row(const uint8_t* src, uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t a = src[4 * i + 3];
    dst[4 * i] = mul_div255(src[4 * i], a);
    dst[4 * i + 1] = mul_div255(src[4 * i + 1], a);
    dst[4 * i + 2] = mul_div255(src[4 * i + 2], a);
    dst[4 * i + 3] = a;
  }
}

inline uint8_t clip8(int v) { return v < 0 ? 0 : v > 255 ? 255 : uint8_t(v); }

// Divides the colour of n premultiplied RGBA pixels by alpha in place (alpha 0 and 255 keep
// their colour), truncating as the reference library does.
inline void unpremultiply_row(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i, p += 4) {
    const uint32_t a = p[3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) p[c] = clip8(int(255 * p[c] / a));
  }
}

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
