// Premultiplied alpha, Porter-Duff "over" and flattening, with the reference library's
// integer rounding.
#include "app/image/detail/check.h"
#include "app/image/detail/cpu.h"
#include "app/image/detail/pixel_math.h"
#include "app/image/image.h"

namespace app::image {
namespace {

inline void premultiply_pixels(uint8_t* p, size_t n) { detail::premultiply_row(p, p, n); }
APP_IMAGE_DISPATCH(premultiply_all, (uint8_t * p, size_t n), (p, n), premultiply_pixels)

}  // namespace

Image premultiply(const Image& rgba) {
  detail::require(rgba.channels == 4, "premultiply: RGBA expected");
  Image out = rgba;
  premultiply_all(out.pixels.data(), size_t(out.width) * out.height);
  return out;
}

Image unpremultiply(const Image& rgba) {
  detail::require(rgba.channels == 4, "unpremultiply: RGBA expected");
  Image out = rgba;
  detail::unpremultiply_row(out.pixels.data(), size_t(out.width) * out.height);
  return out;
}

void alpha_composite(Image& dst, const Image& src, int x, int y) {
  detail::require(dst.channels == 4 && src.channels == 4, "alpha_composite: RGBA expected");
  constexpr uint32_t kBits = 7;  // extra precision; more would overflow 32 bits
  auto shift_div255 = [](uint32_t a) { return ((a >> 8) + a) >> 8; };
  for (int sy = 0; sy < src.height; ++sy) {
    const int dy = y + sy;
    if (dy < 0 || dy >= dst.height) continue;
    for (int sx = 0; sx < src.width; ++sx) {
      const int dx = x + sx;
      if (dx < 0 || dx >= dst.width) continue;
      const uint8_t* s = src.row(sy) + size_t(sx) * 4;
      uint8_t* d = &dst.at(dx, dy);
      if (s[3] == 0) continue;
      const uint32_t blend = uint32_t(d[3]) * (255 - s[3]);
      const uint32_t outa255 = uint32_t(s[3]) * 255 + blend;
      const uint32_t coef1 = uint32_t(s[3]) * 255 * 255 * (1u << kBits) / outa255;
      const uint32_t coef2 = 255 * (1u << kBits) - coef1;
      for (int c = 0; c < 3; ++c) {
        const uint32_t t = s[c] * coef1 + d[c] * coef2;
        d[c] = uint8_t(shift_div255(t + (0x80u << kBits)) >> kBits);
      }
      d[3] = uint8_t(shift_div255(outa255 + 0x80));
    }
  }
}

Image flatten(const Image& img, uint8_t r, uint8_t g, uint8_t b) {
  if (img.channels != 4) return to_rgb(img);
  Image out(img.width, img.height, 3);
  const uint8_t bg[3] = {r, g, b};
  const uint8_t* s = img.pixels.data();
  uint8_t* d = out.pixels.data();
  const size_t n = size_t(img.width) * img.height;
  for (size_t i = 0; i < n; ++i, s += 4, d += 3) {
    const uint32_t a = s[3];
    for (int c = 0; c < 3; ++c) d[c] = uint8_t(detail::div255(s[c] * a + bg[c] * (255 - a)));
  }
  return out;
}

}  // namespace app::image
