#include <algorithm>

#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/stats.h"

namespace app::text_toolkit {

Mask dilate(const Mask& mask, int size, int iterations) {
  if (mask.empty()) return mask;
  // A window, or a number of steps, that reaches past every side already gives the
  // saturated mask, so larger arguments are cut there: same result, bounded work.
  const int reach = std::max(mask.width, mask.height);
  const int k = std::min(odd_kernel_size(size), 2 * reach + 1);
  image::Image img(mask.width, mask.height, 1);
  for (size_t i = 0; i < mask.data.size(); ++i) img.pixels[i] = mask.data[i] ? 255 : 0;
  const int radius = std::max(1, k / 2);
  const int times = std::min(std::max(1, iterations), (reach + radius - 1) / radius);
  for (int i = 0; i < times; ++i) img = image::max_filter(img, k);
  Mask out(mask.width, mask.height);
  for (size_t i = 0; i < out.data.size(); ++i) out.data[i] = img.pixels[i] > 127 ? 1 : 0;
  return out;
}

Mask threshold_mask(const image::Plane& plane, float threshold) {
  Mask out(plane.width, plane.height);
  for (size_t i = 0; i < plane.data.size(); ++i) out.data[i] = plane.data[i] > threshold ? 1 : 0;
  return out;
}

}  // namespace app::text_toolkit
