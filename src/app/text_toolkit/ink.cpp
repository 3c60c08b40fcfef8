// Coverage maps of ink inside a rectangle, their tight boxes and the ink colour.
#include <algorithm>

#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/detail/backgrounds.h"
#include "app/text_toolkit/detail/pixel_box.h"
#include "app/text_toolkit/stats.h"

namespace app::text_toolkit {
namespace {

// Box of the pixels strictly above `threshold`, map-relative.
std::optional<Rect> passing_box(const CoverageMap& alpha, double threshold) {
  return detail::pixel_box(Rect{0, 0, alpha.width, alpha.height},
                           [&](int x, int y) { return alpha.row(y)[x] > threshold; });
}

// `channel(i, c)` is channel c of pixel i of the crop, read only for the picked pixels.
template <typename Channel>
Rgb ink_color_of(const image::Image& sub, std::optional<Polarity> polarity, double alpha_thr,
                 Channel channel) {
  const GreyPlane crop = luminance(sub);
  const image::Plane alpha =
      detail::ink_coverage(crop, polarity, 0.0, detail::Ground::kSeparableMax).alpha;
  const size_t n = alpha.data.size();
  auto select = [&](double thr) {
    std::vector<size_t> idx;
    for (size_t i = 0; i < n; ++i) {
      if (alpha.data[i] >= thr) idx.push_back(i);
    }
    return idx;
  };
  std::vector<size_t> picked = select(alpha_thr);
  if (picked.size() < 4) {
    std::vector<float> positive;
    for (float a : alpha.data) {
      if (a > 0.f) positive.push_back(a);
    }
    const double thr = positive.empty() ? 0.4 : std::max(0.4, percentile_inplace(positive, 80.0));
    picked = select(thr);
  }
  if (picked.size() < 4) return Rgb{};
  int out[3];
  std::vector<float> values(picked.size());
  for (int c = 0; c < 3; ++c) {
    for (size_t i = 0; i < picked.size(); ++i) values[i] = channel(picked[i], c);
    out[c] = int(round_half_even(median_inplace(values)));
  }
  return Rgb{out[0], out[1], out[2]};
}

}  // namespace

namespace detail {

InkCoverage ink_coverage(const GreyPlane& crop, std::optional<Polarity> polarity, double cut,
                         std::optional<Ground> ground) {
  const std::optional<LevelHistogram> hist = level_histogram(crop.data);
  const Polarity pol = polarity ? *polarity
                       : hist ? polarity_of_histogram(*hist, crop.data.size(), kPolarityContrastMin)
                              : detect_ink_polarity(crop);
  const Ground g = ground                    ? *ground
                   : pol == Polarity::kLight ? Ground::kTiledMedian
                                             : Ground::kSeparableMax;
  return InkCoverage{coverage_of_crop(crop, pol, g, hist ? &*hist : nullptr, cut), pol,
                     hist.has_value()};
}

}  // namespace detail

PlacedCoverage ink_alpha(const GreyPlane& grey, const Rect& rect, double coverage,
                         std::optional<Polarity> polarity) {
  const Rect r = clamp_rect(rect, grey.width, grey.height);
  if (r.empty()) return PlacedCoverage{CoverageMap(), r.x0, r.y0};
  const bool whole = r == Rect{0, 0, grey.width, grey.height};
  GreyPlane cropped;
  if (!whole) cropped = image::crop(grey, r.x0, r.y0, r.x1, r.y1);
  const GreyPlane& crop = whole ? grey : cropped;
  return PlacedCoverage{detail::ink_coverage(crop, polarity, coverage).alpha, r.x0, r.y0};
}

namespace {

// The ink_alpha map of `rect` with the map-relative box of its pixels above `threshold`.
struct Passing {
  PlacedCoverage cov;
  Rect box;
};
std::optional<Passing> passing_ink(const GreyPlane& grey, const Rect& rect, double threshold,
                                   std::optional<Polarity> polarity) {
  PlacedCoverage cov = ink_alpha(grey, rect, 0.1, polarity);
  if (cov.alpha.empty()) return std::nullopt;
  const std::optional<Rect> box = passing_box(cov.alpha, threshold);
  if (!box) return std::nullopt;
  return Passing{std::move(cov), *box};
}

}  // namespace

std::optional<Rect> ink_bbox(const GreyPlane& grey, const Rect& rect, double threshold,
                             std::optional<Polarity> polarity) {
  const std::optional<Passing> p = passing_ink(grey, rect, threshold, polarity);
  if (!p) return std::nullopt;
  return Rect{p->box.x0 + p->cov.ox, p->box.y0 + p->cov.oy, p->box.x1 + p->cov.ox,
              p->box.y1 + p->cov.oy};
}

std::optional<CoverageMap> glyph_alpha(const GreyPlane& grey, const Rect& rect, double threshold,
                                       std::optional<Polarity> polarity) {
  const std::optional<Passing> p = passing_ink(grey, rect, threshold, polarity);
  if (!p) return std::nullopt;
  return image::crop(p->cov.alpha, p->box.x0, p->box.y0, p->box.x1, p->box.y1);
}

Rgb ink_color(const image::Image& img, const Rect& rect, double alpha_thr,
              std::optional<Polarity> polarity) {
  const Rect r = clamp_rect(rect, img.width, img.height);
  if (r.empty()) return Rgb{};
  const image::Image sub = image::crop(img, r.x0, r.y0, r.x1, r.y1);
  const int nc = sub.channels;
  return ink_color_of(sub, polarity, alpha_thr, [&](size_t i, int c) {
    return float(sub.pixels[i * nc + (nc >= 3 ? c : 0)]);
  });
}

Rgb ink_color(const ColorPlane& plane, const Rect& rect, double alpha_thr,
              std::optional<Polarity> polarity) {
  const Rect r = clamp_rect(rect, plane.width, plane.height);
  if (r.empty()) return Rgb{};
  const ColorPlane sub = crop(plane, r);
  return ink_color_of(to_image(sub), polarity, alpha_thr,
                      [&](size_t i, int c) { return sub.data[i * 3 + c]; });
}

std::vector<std::pair<int, int>> split_glyph_columns(const CoverageMap& alpha, int gap,
                                                     double threshold) {
  std::vector<int> counts(size_t(alpha.width), 0);
  for (int y = 0; y < alpha.height; ++y) {
    const float* row = alpha.row(y);
    for (int x = 0; x < alpha.width; ++x) {
      if (row[x] > threshold) ++counts[x];
    }
  }
  std::vector<std::pair<int, int>> out;
  int prev = -1;
  for (int x = 0; x < alpha.width; ++x) {
    if (counts[x] <= 0) continue;
    if (out.empty() || x - prev > gap) {
      out.emplace_back(x, x + 1);
    } else {
      out.back().second = x + 1;
    }
    prev = x;
  }
  return out;
}

}  // namespace app::text_toolkit
