#include "app/text_toolkit/detail/backgrounds.h"

#include <algorithm>

#include "app/text_toolkit/stats.h"

namespace app::text_toolkit::detail {
namespace {

// Centred running maximum of `window` samples over `n` values read with `stride`,
// edge replicated.
void running_max(const float* src, float* dst, int n, int stride, int window,
                 std::vector<float>& padded) {
  const int r = window / 2;
  padded.resize(size_t(n) + 2 * r);
  for (int i = 0; i < n + 2 * r; ++i) {
    const int j = std::clamp(i - r, 0, n - 1);
    padded[i] = src[size_t(j) * stride];
  }
  for (int i = 0; i < n; ++i) {
    const float* p = padded.data() + i;
    dst[size_t(i) * stride] = *std::max_element(p, p + window);
  }
}

}  // namespace

MaxFilterPlan plan_max_filter(int k) {
  k = odd_kernel_size(k);
  int s = 1;
  while (k / s > 41) s *= 2;
  return {s, odd_kernel_size(std::max(3, k / s))};
}

image::Plane separable_max_filter(const image::Plane& plane, int k) {
  if (plane.empty()) return plane;
  const MaxFilterPlan plan = plan_max_filter(k);
  const int s = plan.step;
  image::Plane small;
  if (s > 1) {
    const int sw = (plane.width + s - 1) / s;
    const int sh = (plane.height + s - 1) / s;
    small = image::Plane(sw, sh);
    for (int y = 0; y < sh; ++y) {
      for (int x = 0; x < sw; ++x) small.at(x, y) = plane.at(x * s, y * s);
    }
  } else {
    small = plane;
  }
  image::Plane rows(small.width, small.height);
  std::vector<float> padded;
  for (int y = 0; y < small.height; ++y) {
    running_max(small.row(y), rows.row(y), small.width, 1, plan.window, padded);
  }
  image::Plane both(small.width, small.height);
  for (int x = 0; x < small.width; ++x) {
    running_max(rows.data.data() + x, both.data.data() + x, small.height, small.width, plan.window,
                padded);
  }
  if (s == 1) return both;
  return image::resize(both, plane.width, plane.height, image::Filter::kBilinear);
}

image::Plane tile_medians(const image::Plane& plane, int tile) {
  const int gw = (plane.width + tile - 1) / tile;
  const int gh = (plane.height + tile - 1) / tile;
  image::Plane grid(gw, gh);
  std::vector<float> values(size_t(tile) * tile);
  for (int ty = 0; ty < gh; ++ty) {
    for (int tx = 0; tx < gw; ++tx) {
      size_t i = 0;
      for (int dy = 0; dy < tile; ++dy) {
        const float* row = plane.row(std::min(ty * tile + dy, plane.height - 1));
        for (int dx = 0; dx < tile; ++dx) {
          values[i++] = row[std::min(tx * tile + dx, plane.width - 1)];
        }
      }
      grid.at(tx, ty) = float(median_inplace(values));
    }
  }
  return grid;
}

image::Plane tiled_median_background(const image::Plane& plane) {
  if (plane.width < 2 || plane.height < 2) return plane;
  const image::Plane grid = tile_medians(plane, 16);
  if (grid.width == 1 && grid.height == 1) {
    return image::Plane(plane.width, plane.height, grid.data[0]);
  }
  return image::resize(grid, plane.width, plane.height, image::Filter::kBilinear);
}

int ground_window(int width, int height) {
  return std::max(5, odd_kernel_size(std::max(width, height) / 6));
}

image::Plane coverage_of_crop(const image::Plane& crop, Polarity polarity, Ground ground) {
  image::Plane work = crop;
  if (polarity == Polarity::kLight) {
    for (float& v : work.data) v = 255.f - v;
  }
  const image::Plane bg = ground == Ground::kTiledMedian
                              ? tiled_median_background(work)
                              : separable_max_filter(work, ground_window(crop.width, crop.height));
  const double ink_level = percentiles(work.data, {1.5})[0];
  double sum = 0.0;
  for (float v : bg.data) sum += v;
  const double mean_bg = bg.data.empty() ? 0.0 : sum / double(bg.data.size());
  const float span = float(std::max(mean_bg - ink_level, 0.001));
  image::Plane alpha(crop.width, crop.height);
  for (size_t i = 0; i < alpha.data.size(); ++i) {
    alpha.data[i] = std::clamp((bg.data[i] - work.data[i]) / span, 0.f, 1.f);
  }
  return alpha;
}

}  // namespace app::text_toolkit::detail
