#include "app/text_toolkit/types.h"

#include <algorithm>

#include "app/text_toolkit/stats.h"

namespace app::text_toolkit {

Rect clamp_rect(const Rect& r, int width, int height) {
  Rect c{std::clamp(r.x0, 0, width), std::clamp(r.y0, 0, height), std::clamp(r.x1, 0, width),
         std::clamp(r.y1, 0, height)};
  return c;
}

Rect intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
  if (r.empty()) return Rect{};
  return r;
}

Rect hull(const Rect& a, const Rect& b) {
  return Rect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
              std::max(a.y1, b.y1)};
}

ColorPlane crop(const ColorPlane& plane, const Rect& rect) {
  const Rect r = clamp_rect(rect, plane.width, plane.height);
  if (r.empty()) return ColorPlane{};
  ColorPlane out(r.width(), r.height());
  for (int y = 0; y < out.height; ++y) {
    std::copy_n(plane.px(r.x0, r.y0 + y), size_t(out.width) * 3, out.px(0, y));
  }
  return out;
}

size_t Mask::count() const { return size_t(std::count(data.begin(), data.end(), uint8_t(1))); }

ColorPlane to_color_plane(const image::Image& img) {
  ColorPlane out(img.width, img.height);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      float* p = out.px(x, y);
      if (img.channels >= 3) {
        for (int c = 0; c < 3; ++c) p[c] = img.at(x, y, c);
      } else {
        p[0] = p[1] = p[2] = img.at(x, y, 0);
      }
    }
  }
  return out;
}

image::Image to_image(const ColorPlane& plane) {
  image::Image out(plane.width, plane.height, 3);
  // Clamped first, then rounded halves to even by adding and removing 2^23 (exact for
  // floats below 2^23 in the default rounding mode): the same values as
  // round_half_even, without a library call per channel. NaN reads as 0.
  const float* __restrict src = plane.data.data();
  uint8_t* __restrict dst = out.pixels.data();
  const size_t n = plane.data.size();
  for (size_t i = 0; i < n; ++i) {
    // The comparisons in this form are single max / min instructions (NaN gives 0).
    float c = src[i] > 0.f ? src[i] : 0.f;
    c = c < 255.f ? c : 255.f;
    dst[i] = uint8_t(int((c + 8388608.f) - 8388608.f));
  }
  return out;
}

std::string_view polarity_name(Polarity p) { return p == Polarity::kLight ? "light" : "dark"; }

std::optional<Polarity> parse_polarity(std::string_view text) {
  if (text == "dark") return Polarity::kDark;
  if (text == "light") return Polarity::kLight;
  return std::nullopt;
}

}  // namespace app::text_toolkit
