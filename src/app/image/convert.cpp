// Channel conversions between grey, RGB, RGBA and float planes.
#include <cmath>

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

Image to_rgb(const Image& img) {
  if (img.channels == 3) return img;
  detail::require(img.channels == 1 || img.channels == 4, "to_rgb: 1 or 4 channels expected");
  Image out(img.width, img.height, 3);
  const int c = img.channels;
  const size_t n = size_t(img.width) * img.height;
  const uint8_t* s = img.pixels.data();
  uint8_t* d = out.pixels.data();
  for (size_t i = 0; i < n; ++i, s += c, d += 3) {
    if (c == 1) {
      d[0] = d[1] = d[2] = s[0];
    } else {
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
    }
  }
  return out;
}

Image to_rgba(const Image& img) {
  if (img.channels == 4) return img;
  detail::require(img.channels == 1 || img.channels == 3, "to_rgba: 1 or 3 channels expected");
  Image out(img.width, img.height, 4, 255);
  const int c = img.channels;
  const size_t n = size_t(img.width) * img.height;
  const uint8_t* s = img.pixels.data();
  uint8_t* d = out.pixels.data();
  for (size_t i = 0; i < n; ++i, s += c, d += 4) {
    d[0] = s[0];
    d[1] = s[c == 1 ? 0 : 1];
    d[2] = s[c == 1 ? 0 : 2];
  }
  return out;
}

Image with_alpha(const Image& img, const Image& alpha) {
  detail::require(alpha.channels == 1 && alpha.width == img.width && alpha.height == img.height,
                  "with_alpha: alpha must be one channel of the image's size");
  Image out = to_rgba(img);
  const size_t n = size_t(img.width) * img.height;
  for (size_t i = 0; i < n; ++i) out.pixels[i * 4 + 3] = alpha.pixels[i];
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
