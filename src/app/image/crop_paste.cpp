// Rectangular copies: crop with clamping, paste with optional alpha weight, solid fills.
#include <algorithm>
#include <cstring>

#include "app/image/detail/check.h"
#include "app/image/detail/pixel_math.h"
#include "app/image/image.h"

namespace app::image {
namespace {

struct Box {
  int x0, y0, x1, y1;
};

Box clamp_box(int w, int h, int x0, int y0, int x1, int y1) {
  Box b{std::clamp(x0, 0, w), std::clamp(y0, 0, h), std::clamp(x1, 0, w), std::clamp(y1, 0, h)};
  if (b.x1 < b.x0) b.x1 = b.x0;
  if (b.y1 < b.y0) b.y1 = b.y0;
  return b;
}

}  // namespace

Image crop(const Image& img, int x0, int y0, int x1, int y1) {
  const Box b = clamp_box(img.width, img.height, x0, y0, x1, y1);
  Image out(b.x1 - b.x0, b.y1 - b.y0, img.channels);
  const size_t bytes = size_t(out.width) * img.channels;
  for (int y = 0; y < out.height; ++y) {
    std::memcpy(out.row(y), img.row(b.y0 + y) + size_t(b.x0) * img.channels, bytes);
  }
  return out;
}

Plane crop(const Plane& plane, int x0, int y0, int x1, int y1) {
  const Box b = clamp_box(plane.width, plane.height, x0, y0, x1, y1);
  Plane out(b.x1 - b.x0, b.y1 - b.y0);
  for (int y = 0; y < out.height; ++y) {
    std::copy_n(plane.row(b.y0 + y) + b.x0, out.width, out.row(y));
  }
  return out;
}

void fill_rect(Image& img, int x0, int y0, int x1, int y1, std::initializer_list<uint8_t> color) {
  const Box b = clamp_box(img.width, img.height, x0, y0, x1, y1);
  uint8_t pixel[4] = {0, 0, 0, 0};
  std::copy_n(color.begin(), std::min<size_t>(color.size(), 4), pixel);
  const int c = img.channels;
  for (int y = b.y0; y < b.y1; ++y) {
    uint8_t* d = img.row(y) + size_t(b.x0) * c;
    for (int x = b.x0; x < b.x1; ++x, d += c) std::copy_n(pixel, c, d);
  }
}

void paste(Image& dst, const Image& src, int x, int y, const Image* alpha) {
  detail::require(dst.channels == src.channels, "paste: channel counts differ");
  if (alpha) {
    detail::require(
        alpha->channels == 1 && alpha->width == src.width && alpha->height == src.height,
        "paste: alpha must be one channel of the source's size");
  }
  const Box b = clamp_box(dst.width, dst.height, x, y, x + src.width, y + src.height);
  const int c = dst.channels;
  for (int dy = b.y0; dy < b.y1; ++dy) {
    const int sy = dy - y;
    uint8_t* d = dst.row(dy) + size_t(b.x0) * c;
    const uint8_t* s = src.row(sy) + size_t(b.x0 - x) * c;
    const size_t n = size_t(b.x1 - b.x0);
    if (!alpha) {
      std::memcpy(d, s, n * c);
      continue;
    }
    const uint8_t* a = alpha->row(sy) + (b.x0 - x);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t m = a[i];
      for (int k = 0; k < c; ++k, ++d, ++s) *d = uint8_t(detail::div255(*d * (255 - m) + *s * m));
    }
  }
}

}  // namespace app::image
