// Blending coverage onto colour planes and moving glyphs as additive patches.
#include <algorithm>
#include <cmath>

#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/rendering.h"
#include "app/text_toolkit/stats.h"

namespace app::text_toolkit {

ColorPlane composite_text(const ColorPlane& plane, const CoverageMap& alpha,
                          const std::array<float, 3>& ink, int left, int top) {
  ColorPlane out = plane;
  const Rect overlap = intersect(Rect{left, top, left + alpha.width, top + alpha.height},
                                 Rect{0, 0, plane.width, plane.height});
  for (int y = overlap.y0; y < overlap.y1; ++y) {
    for (int x = overlap.x0; x < overlap.x1; ++x) {
      const float a = alpha.at(x - left, y - top);
      float* p = out.px(x, y);
      for (int c = 0; c < 3; ++c) p[c] = p[c] * (1.f - a) + ink[c] * a;
    }
  }
  return out;
}

PremultPatch glyph_premult(const ColorPlane& rgb, const ColorPlane& ground,
                           const PremultOptions& options) {
  PremultPatch out;
  if (rgb.empty() || rgb.width != ground.width || rgb.height != ground.height) return out;
  const int w = rgb.width;
  const int h = rgb.height;
  const size_t n = size_t(w) * h;
  ColorPlane diff(w, h);
  std::vector<float> magnitude(n);
  float top = 0.f;
  for (size_t i = 0; i < n; ++i) {
    float m = 0.f;
    for (int c = 0; c < 3; ++c) {
      const float d = rgb.data[i * 3 + c] - ground.data[i * 3 + c];
      diff.data[i * 3 + c] = d;
      m = std::max(m, std::abs(d));
    }
    magnitude[i] = m;
    top = std::max(top, m);
  }
  const float thr = float(std::max(options.floor, options.ratio * top));

  const bool use_hint =
      options.mask_hint && options.mask_hint->width == w && options.mask_hint->height == h;
  if (use_hint) {
    out.core = *options.mask_hint;
  } else {
    out.core = Mask(w, h);
    for (size_t i = 0; i < n; ++i) out.core.data[i] = magnitude[i] > thr ? 1 : 0;
  }

  // After max(w, h) steps of 3 x 3 growth the mask can grow no further, so larger counts
  // stop there with the same mask.
  const Mask grown = dilate(out.core, 3, std::clamp(options.grow, 1, std::max(w, h)));
  out.mask = image::Plane(w, h);
  if (options.feather > 0) {
    image::Plane raw(w, h);
    for (size_t i = 0; i < n; ++i) raw.data[i] = grown.data[i] ? 255.f : 0.f;
    const image::Plane blurred = image::gaussian_blur(raw, options.feather);
    for (size_t i = 0; i < n; ++i) {
      out.mask.data[i] = std::clamp(blurred.data[i] / 255.f * 1.15f, 0.f, 1.f);
    }
  } else {
    for (size_t i = 0; i < n; ++i) out.mask.data[i] = grown.data[i] ? 1.f : 0.f;
  }

  // A constant ground offset shows in the pixels the mask leaves out entirely.
  std::vector<size_t> outside;
  for (size_t i = 0; i < n; ++i) {
    if (out.mask.data[i] == 0.f) outside.push_back(i);
  }
  if (outside.size() >= 20) {
    std::vector<float> values(outside.size());
    for (int c = 0; c < 3; ++c) {
      for (size_t k = 0; k < outside.size(); ++k) values[k] = diff.data[outside[k] * 3 + c];
      const float offset = float(median_inplace(values));
      for (size_t i = 0; i < n; ++i) diff.data[i * 3 + c] -= offset;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) diff.data[i * 3 + c] *= out.mask.data[i];
  }
  out.patch = std::move(diff);
  return out;
}

ColorPlane paste_premult(const ColorPlane& plane, const ColorPlane& patch, int left, int top) {
  const Rect overlap = intersect(Rect{left, top, left + patch.width, top + patch.height},
                                 Rect{0, 0, plane.width, plane.height});
  if (overlap.empty()) return plane;
  ColorPlane out = plane;
  for (int y = overlap.y0; y < overlap.y1; ++y) {
    for (int x = overlap.x0; x < overlap.x1; ++x) {
      const float* d = patch.px(x - left, y - top);
      float* p = out.px(x, y);
      for (int c = 0; c < 3; ++c) p[c] += d[c];
    }
  }
  for (float& v : out.data) v = std::clamp(v, 0.f, 255.f);
  return out;
}

}  // namespace app::text_toolkit
