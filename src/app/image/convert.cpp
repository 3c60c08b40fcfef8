// Channel conversions between grey, RGB, RGBA and float planes.
#include <cmath>

#include "app/image/detail/bands.h"
#include "app/image/detail/check.h"
#include "app/image/detail/cpu.h"
#include "app/image/detail/pixel_math.h"
#include "app/image/image.h"

namespace app::image {
namespace {

// A fixed channel count lets the compiler vectorise the interleaved loads.
template <int C>
inline void luma_run(const uint8_t* s, uint8_t* d, size_t n) {
  for (size_t i = 0; i < n; ++i) d[i] = detail::luma(s[i * C], s[i * C + 1], s[i * C + 2]);
}
inline void luma_pixels(const uint8_t* s, int c, uint8_t* d, size_t n) {
  if (c == 3) {
    luma_run<3>(s, d, n);
  } else {
    luma_run<4>(s, d, n);
  }
}
APP_IMAGE_DISPATCH(luma_all, (const uint8_t* s, int c, uint8_t* d, size_t n), (s, c, d, n),
                   luma_pixels)

}  // namespace

Image to_grey(const Image& img) {
  if (img.channels == 1) return img;
  detail::require(img.channels == 3 || img.channels == 4, "to_grey: 3 or 4 channels expected");
  Image out(img.width, img.height, 1);
  luma_all(img.pixels.data(), img.channels, out.pixels.data(), size_t(img.width) * img.height);
  return out;
}

namespace {

// Copies the colour of `img` (1, 3 or 4 channels; grey replicated) into `out` (3 or 4
// channels, same size) for rows [y0, y1); with `alpha` its values fill the fourth channel.
void copy_colour(const Image& img, Image& out, const uint8_t* alpha, int y0, int y1) {
  const int c = img.channels;
  const int oc = out.channels;
  const size_t first = size_t(y0) * img.width;
  const size_t n = size_t(y1 - y0) * img.width;
  const uint8_t* s = img.pixels.data() + first * c;
  uint8_t* d = out.pixels.data() + first * oc;
  if (alpha) alpha += first;
  for (size_t i = 0; i < n; ++i, s += c, d += oc) {
    if (c == 1) {
      d[0] = d[1] = d[2] = s[0];
    } else {
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
    }
    if (alpha) d[3] = alpha[i];
  }
}

}  // namespace

Image with_alpha(const Image& img, const Image& alpha, int threads) {
  detail::require(img.channels == 1 || img.channels == 3 || img.channels == 4,
                  "with_alpha: 1, 3 or 4 channels expected");
  detail::require(alpha.channels == 1 && alpha.width == img.width && alpha.height == img.height,
                  "with_alpha: one-channel alpha of the image's size expected");
  Image out(img.width, img.height, 4);
  detail::in_bands(img.height, threads,
                   [&](int y0, int y1) { copy_colour(img, out, alpha.pixels.data(), y0, y1); });
  return out;
}

Image to_rgb(const Image& img) {
  if (img.channels == 3) return img;
  detail::require(img.channels == 1 || img.channels == 4, "to_rgb: 1 or 4 channels expected");
  Image out(img.width, img.height, 3);
  copy_colour(img, out, nullptr, 0, img.height);
  return out;
}

Image to_rgba(const Image& img) {
  if (img.channels == 4) return img;
  detail::require(img.channels == 1 || img.channels == 3, "to_rgba: 1 or 3 channels expected");
  Image out(img.width, img.height, 4, 255);
  copy_colour(img, out, nullptr, 0, img.height);
  return out;
}

Plane to_plane(const Image& img) {
  const Image grey_copy = img.channels == 1 ? Image() : to_grey(img);
  const Image& grey = img.channels == 1 ? img : grey_copy;
  Plane out(grey.width, grey.height);
  for (size_t i = 0; i < out.data.size(); ++i) out.data[i] = float(grey.pixels[i]);
  return out;
}

Image from_plane(const Plane& plane) {
  Image out(plane.width, plane.height, 1);
  for (size_t i = 0; i < plane.data.size(); ++i) out.pixels[i] = detail::round_to_u8(plane.data[i]);
  return out;
}

}  // namespace app::image
