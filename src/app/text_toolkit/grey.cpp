#include <algorithm>

#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/detail/histogram.h"
#include "app/text_toolkit/stats.h"

namespace app::text_toolkit {

GreyPlane luminance(const image::Image& img) {
  if (img.empty()) return GreyPlane(img.width, img.height);
  return image::to_plane(img.channels == 1 ? img : image::to_grey(img));
}

GreyPlane luminance(const ColorPlane& plane) { return luminance(to_image(plane)); }

namespace detail {

Polarity polarity_of_histogram(const LevelHistogram& h, size_t n, double contrast_min) {
  if (n == 0) return Polarity::kDark;
  const double lo = histogram_percentile(h, n, 2.0);
  const double hi = histogram_percentile(h, n, 98.0);
  if (hi - lo < contrast_min) return Polarity::kDark;
  const double mid = (lo + hi) / 2.0;
  size_t below = 0;
  for (int level = 0; level < 256 && double(level) < mid; ++level) below += h[level];
  return double(below) / double(n) <= 0.5 ? Polarity::kDark : Polarity::kLight;
}

}  // namespace detail

Polarity detect_ink_polarity(const GreyPlane& crop, double contrast_min) {
  if (crop.data.empty()) return Polarity::kDark;
  if (const auto hist = detail::level_histogram(crop.data)) {
    return detail::polarity_of_histogram(*hist, crop.data.size(), contrast_min);
  }
  const std::vector<double> range = percentiles(crop.data, {2.0, 98.0});
  const double lo = range[0];
  const double hi = range[1];
  if (hi - lo < contrast_min) return Polarity::kDark;
  const double mid = (lo + hi) / 2.0;
  const size_t below = size_t(std::count_if(crop.data.begin(), crop.data.end(),
                                            [mid](float v) { return double(v) < mid; }));
  return double(below) / double(crop.data.size()) <= 0.5 ? Polarity::kDark : Polarity::kLight;
}

}  // namespace app::text_toolkit
