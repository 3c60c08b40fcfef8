#include <algorithm>

#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/stats.h"

namespace app::text_toolkit {

Mask dilate(const Mask& mask, int size, int iterations) {
  if (mask.empty()) return mask;
  const int k = odd_kernel_size(size);
  image::Image img(mask.width, mask.height, 1);
  for (size_t i = 0; i < mask.data.size(); ++i) img.pixels[i] = mask.data[i] ? 255 : 0;
  const int times = std::max(1, iterations);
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
