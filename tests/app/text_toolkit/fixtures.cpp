#include "fixtures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/text_toolkit/bitmap_cv.h"

namespace app::text_toolkit::testing {

ColorPlane card(int w, int h, Colour ground) {
  ColorPlane p(w, h);
  fill_rect(p, Rect{0, 0, w, h}, ground);
  return p;
}

void fill_rect(ColorPlane& plane, const Rect& r, Colour colour, double radius) {
  for (int y = std::max(0, r.y0); y < std::min(plane.height, r.y1); ++y) {
    for (int x = std::max(0, r.x0); x < std::min(plane.width, r.x1); ++x) {
      if (radius > 0) {
        const double cy = std::clamp(y + 0.5, r.y0 + radius, r.y1 - radius);
        const double cx = std::clamp(x + 0.5, r.x0 + radius, r.x1 - radius);
        if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) > radius) continue;
      }
      float* p = plane.px(x, y);
      for (int c = 0; c < 3; ++c) p[c] = colour[c];
    }
  }
}

ColorPlane vertical_gradient(int w, int h, Colour top, Colour bottom) {
  ColorPlane p(w, h);
  for (int y = 0; y < h; ++y) {
    const float t = h > 1 ? float(y) / float(h - 1) : 0.f;
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) p.px(x, y)[c] = top[c] * (1 - t) + bottom[c] * t;
    }
  }
  return p;
}

Rect draw_text(ColorPlane& plane, const std::string& text, const std::string& font, double size,
               Colour ink, int x, int y) {
  const std::optional<CoverageMap> alpha = render_text_alpha(text, font, size, 4);
  if (!alpha) throw std::runtime_error("nothing rendered for " + text);
  plane = composite_text(plane, *alpha, ink, x, y);
  Rect box{alpha->width, alpha->height, -1, -1};
  for (int yy = 0; yy < alpha->height; ++yy) {
    for (int xx = 0; xx < alpha->width; ++xx) {
      if (alpha->at(xx, yy) > 0.35f) {
        box.x0 = std::min(box.x0, xx);
        box.y0 = std::min(box.y0, yy);
        box.x1 = std::max(box.x1, xx + 1);
        box.y1 = std::max(box.y1, yy + 1);
      }
    }
  }
  return Rect{x + box.x0, y + box.y0, x + box.x1, y + box.y1};
}

GreyPlane grey_of(const ColorPlane& plane) { return luminance(plane); }

}  // namespace app::text_toolkit::testing
