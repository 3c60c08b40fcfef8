// Rescaling, stroke measurement and thickening of coverage maps.
#include <algorithm>
#include <cmath>

#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/rendering.h"
#include "app/text_toolkit/stats.h"

namespace app::text_toolkit {
namespace {

// Coverage in [0, 1] to 8 bits: clamped, times 255, fraction dropped.
image::Image to_8bit(const CoverageMap& alpha) {
  image::Image img(alpha.width, alpha.height, 1);
  for (size_t i = 0; i < alpha.data.size(); ++i) {
    img.pixels[i] = uint8_t(std::clamp(alpha.data[i], 0.f, 1.f) * 255.f);
  }
  return img;
}

struct InkCounts {
  long long pixels = 0;
  long long boundary = 0;
  int top = -1;
  int bottom = -1;
};

// Ink pixels and those a 3 x 3 erosion removes: a pixel with any unselected neighbour,
// where neighbours outside the mask replicate the nearest edge pixel.
InkCounts count_ink(const Mask& m) {
  InkCounts out;
  for (int y = 0; y < m.height; ++y) {
    for (int x = 0; x < m.width; ++x) {
      if (!m.at(x, y)) continue;
      ++out.pixels;
      if (out.top < 0) out.top = y;
      out.bottom = y;
      bool eroded = false;
      for (int dy = -1; dy <= 1 && !eroded; ++dy) {
        const int yy = std::clamp(y + dy, 0, m.height - 1);
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = std::clamp(x + dx, 0, m.width - 1);
          if (!m.at(xx, yy)) {
            eroded = true;
            break;
          }
        }
      }
      if (eroded) ++out.boundary;
    }
  }
  return out;
}

// Stroke-width ratio of the counts for a glyph `h` pixels high: twice the ink over its
// boundary (the mean stroke width) relative to the height.
double ratio_of(const InkCounts& c, double h) {
  return (2.0 * double(c.pixels) / double(c.boundary)) / h;
}

// The caller's glyph height, or the map's own when none (or no positive one) is given.
double glyph_height(const CoverageMap& alpha, std::optional<double> height) {
  return height && *height > 0 ? *height : double(alpha.height);
}

}  // namespace

CoverageMap resize_alpha(const CoverageMap& alpha, double scale) {
  if (alpha.empty() || std::abs(scale - 1.0) < 0.03 || !std::isfinite(scale)) return alpha;
  const long long h = std::max<long long>(1, round_half_even(alpha.height * scale));
  const long long w = std::max<long long>(1, round_half_even(alpha.width * scale));
  if (double(w) * double(h) > double(RESIZE_ALPHA_MAX_PIXELS)) return {};
  const image::Image resized = image::resize(to_8bit(alpha), static_cast<int>(w),
                                             static_cast<int>(h), image::Filter::kLanczos);
  CoverageMap out(static_cast<int>(w), static_cast<int>(h));
  for (size_t i = 0; i < out.data.size(); ++i) out.data[i] = resized.pixels[i] / 255.f;
  return out;
}

double stroke_width_ratio(const Mask& mask) {
  const InkCounts c = count_ink(mask);
  if (c.pixels < 4) return 0.0;
  const int h = c.bottom - c.top + 1;
  if (h < 2) return 0.0;
  if (c.boundary < 4) return 0.0;
  return ratio_of(c, h);
}

double stroke_width_ratio(const CoverageMap& alpha, std::optional<double> height) {
  const InkCounts c = count_ink(threshold_mask(alpha, 0.5f));
  const double h = glyph_height(alpha, height);
  if (c.boundary < 4 || h <= 0) return 0.0;
  return ratio_of(c, h);
}

CoverageMap thicken_alpha(const CoverageMap& alpha, double target_swr, std::optional<double> height,
                          int max_grow) {
  if (alpha.empty() || target_swr <= 0) return alpha;
  const double h = glyph_height(alpha, height);
  const InkCounts c = count_ink(threshold_mask(alpha, 0.5f));
  if (c.boundary < 4 || h <= 0) return alpha;
  const double current = ratio_of(c, h);
  const double need = (target_swr - current) * h;
  if (!(need > 0.6)) return alpha;  // NaN targets included
  // A window reaching past every side of the map already gives its global maximum, so
  // larger ones (a huge max_grow and target) are the same filter at that size.
  const int reach = std::max(alpha.width, alpha.height);
  const int half_need = int(round_half_even(std::min(need / 2, double(reach))));
  const int grow = std::min({max_grow, std::max(1, half_need), reach});
  if (grow < 1) return alpha;
  const image::Image grown = image::max_filter(to_8bit(alpha), 2 * grow + 1);
  CoverageMap out(alpha.width, alpha.height);
  for (size_t i = 0; i < out.data.size(); ++i) {
    out.data[i] = std::max(alpha.data[i], grown.pixels[i] / 255.f);
  }
  return out;
}

}  // namespace app::text_toolkit
