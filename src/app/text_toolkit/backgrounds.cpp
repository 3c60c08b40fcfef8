#include "app/text_toolkit/detail/backgrounds.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/detail/histogram.h"
#include "app/text_toolkit/stats.h"

namespace app::text_toolkit::detail {
namespace {

// Centred running maximum of `window` samples over `n` values read with `stride`,
// edge replicated. Van Herk / Gil-Werman: maxima running forward and backward inside
// blocks of `window` samples give any window's maximum from two of them.
void running_max(const float* src, float* dst, int n, int stride, int window,
                 std::vector<float>& padded, std::vector<float>& fwd, std::vector<float>& bwd) {
  const int r = window / 2;
  const int m = n + 2 * r;
  padded.resize(size_t(m));
  fwd.resize(size_t(m));
  bwd.resize(size_t(m));
  for (int i = 0; i < m; ++i) padded[i] = src[size_t(std::clamp(i - r, 0, n - 1)) * stride];
  for (int i = 0; i < m; ++i) {
    fwd[i] = i % window == 0 ? padded[i] : std::max(fwd[i - 1], padded[i]);
  }
  for (int i = m - 1; i >= 0; --i) {
    bwd[i] = (i % window == window - 1 || i == m - 1) ? padded[i] : std::max(bwd[i + 1], padded[i]);
  }
  for (int i = 0; i < n; ++i) dst[size_t(i) * stride] = std::max(bwd[i], fwd[i + window - 1]);
}

}  // namespace

MaxFilterPlan plan_max_filter(int k) {
  k = odd_kernel_size(k);
  int s = 1;
  while (k / s > 41) s *= 2;
  return {s, odd_kernel_size(std::max(3, k / s))};
}

namespace {

image::Plane added(image::Plane p, image::OrderedSum* sum) {
  if (sum) sum->add(p.data.data(), p.data.size());
  return p;
}

}  // namespace

image::Plane separable_max_filter(const image::Plane& plane, int k, image::OrderedSum* sum) {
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
  std::vector<float> padded, fwd, bwd;
  for (int y = 0; y < small.height; ++y) {
    running_max(small.row(y), rows.row(y), small.width, 1, plan.window, padded, fwd, bwd);
  }
  image::Plane both(small.width, small.height);
  for (int x = 0; x < small.width; ++x) {
    running_max(rows.data.data() + x, both.data.data() + x, small.height, small.width, plan.window,
                padded, fwd, bwd);
  }
  if (s == 1) return added(std::move(both), sum);
  if (!sum) return image::resize(both, plane.width, plane.height, image::Filter::kBilinear);
  return image::resize(both, plane.width, plane.height, image::Filter::kBilinear, *sum);
}

namespace {

// Median of a tile's levels: order statistics (n - 1) / 2 and n / 2 of the counts.
float median_of_counts(const std::array<uint16_t, 256>& hist, size_t n) {
  const size_t k_lo = (n - 1) / 2;
  const size_t k_hi = n / 2;
  int lo = -1, hi = -1;
  size_t seen = 0;
  for (int level = 0; level < 256 && hi < 0; ++level) {
    seen += hist[level];
    if (lo < 0 && seen > k_lo) lo = level;
    if (seen > k_hi) hi = level;
  }
  return (float(lo) + float(hi)) / 2.f;
}

// The smallest float f with double(f) >= t: for every float v, v < f exactly when
// double(v) < t.
float float_at_least(double t) {
  const float f = float(t);
  return double(f) >= t || std::isnan(t) ? f : std::nextafter(f, INFINITY);
}

// tile_medians of a plane of whole levels 0..255: each band of tile rows is turned into
// bytes once (edge replicated), and tiles are tested for flatness and counted on bytes.
image::Plane tile_medians_of_levels(const image::Plane& plane, int tile) {
  const int gw = (plane.width + tile - 1) / tile;
  const int gh = (plane.height + tile - 1) / tile;
  image::Plane grid(gw, gh);
  const size_t bw = size_t(gw) * tile;
  std::vector<uint8_t> band(bw * tile);
  std::array<uint16_t, 256> hist;
  const size_t n = size_t(tile) * tile;
  for (int ty = 0; ty < gh; ++ty) {
    for (int dy = 0; dy < tile; ++dy) {
      const float* row = plane.row(std::min(ty * tile + dy, plane.height - 1));
      uint8_t* out = band.data() + size_t(dy) * bw;
      for (int x = 0; x < plane.width; ++x) out[x] = uint8_t(int(row[x]));
      std::fill(out + plane.width, out + bw, out[plane.width - 1]);
    }
    for (int tx = 0; tx < gw; ++tx) {
      const uint8_t* t0 = band.data() + size_t(tx) * tile;
      const uint8_t first = t0[0];
      bool flat = true;
      for (int dy = 0; dy < tile && flat; ++dy) {
        const uint8_t* r = t0 + size_t(dy) * bw;
        for (int dx = 0; dx < tile; ++dx) flat &= r[dx] == first;
      }
      if (flat) {
        // The plane's own value: a flat tile of zeros keeps the sign of its first zero.
        grid.at(tx, ty) = plane.row(ty * tile)[tx * tile];
        continue;
      }
      hist.fill(0);
      for (int dy = 0; dy < tile; ++dy) {
        const uint8_t* r = t0 + size_t(dy) * bw;
        for (int dx = 0; dx < tile; ++dx) ++hist[r[dx]];
      }
      grid.at(tx, ty) = median_of_counts(hist, n);
    }
  }
  return grid;
}

// Tiles (edge replicated, as tile_medians) whose median is below `limit`, for a plane of
// whole levels. Counting the values below the limit decides a tile unless exactly the
// lower middle value is below it; only then is the median itself taken.
Mask tiles_with_median_below(const image::Plane& plane, int tile, float limit) {
  const int gw = (plane.width + tile - 1) / tile;
  const int gh = (plane.height + tile - 1) / tile;
  Mask out(gw, gh);
  const size_t n = size_t(tile) * tile;
  const size_t k_lo = (n - 1) / 2;
  const size_t k_hi = n / 2;
  const int full = plane.width / tile;  // tiles without replicated columns
  std::vector<uint32_t> below(static_cast<size_t>(gw));
  std::vector<float> values;
  for (int ty = 0; ty < gh; ++ty) {
    std::fill(below.begin(), below.end(), 0u);
    for (int dy = 0; dy < tile; ++dy) {
      const float* row = plane.row(std::min(ty * tile + dy, plane.height - 1));
      for (int tx = 0; tx < full; ++tx) {
        const float* t = row + size_t(tx) * tile;
        uint32_t c = 0;
        for (int dx = 0; dx < tile; ++dx) c += t[dx] < limit ? 1u : 0u;
        below[tx] += c;
      }
      for (int tx = full; tx < gw; ++tx) {
        for (int dx = 0; dx < tile; ++dx) {
          below[tx] += row[std::min(tx * tile + dx, plane.width - 1)] < limit ? 1u : 0u;
        }
      }
    }
    for (int tx = 0; tx < gw; ++tx) {
      bool deep = below[tx] > k_hi;
      if (below[tx] > k_lo && below[tx] <= k_hi) {
        values.clear();
        for (int dy = 0; dy < tile; ++dy) {
          const float* row = plane.row(std::min(ty * tile + dy, plane.height - 1));
          for (int dx = 0; dx < tile; ++dx) {
            values.push_back(row[std::min(tx * tile + dx, plane.width - 1)]);
          }
        }
        deep = float(median_inplace(values)) < limit;
      }
      out.set(tx, ty, deep);
    }
  }
  return out;
}

}  // namespace

image::Plane tile_medians(const image::Plane& plane, int tile, bool levels_known) {
  if (levels_known && !plane.empty()) return tile_medians_of_levels(plane, tile);
  const int gw = (plane.width + tile - 1) / tile;
  const int gh = (plane.height + tile - 1) / tile;
  image::Plane grid(gw, gh);
  std::vector<float> values;
  std::array<uint16_t, 256> hist;
  const size_t n = size_t(tile) * tile;
  std::vector<int> cols(static_cast<size_t>(tile));
  for (int ty = 0; ty < gh; ++ty) {
    for (int tx = 0; tx < gw; ++tx) {
      for (int dx = 0; dx < tile; ++dx) cols[dx] = std::min(tx * tile + dx, plane.width - 1);
      // A flat tile (most of any ground) is its own median; otherwise grey levels are
      // counted, and any other value sends the tile to the general median.
      const float first = plane.row(ty * tile)[cols[0]];
      bool flat = true;
      for (int dy = 0; dy < tile && flat; ++dy) {
        const float* row = plane.row(std::min(ty * tile + dy, plane.height - 1));
        for (int dx = 0; dx < tile; ++dx) flat &= row[cols[dx]] == first;
      }
      if (flat) {
        grid.at(tx, ty) = first;
        continue;
      }
      hist.fill(0);
      bool grey_levels = true;
      for (int dy = 0; dy < tile && grey_levels; ++dy) {
        const float* row = plane.row(std::min(ty * tile + dy, plane.height - 1));
        for (int dx = 0; dx < tile; ++dx) {
          const float v = row[cols[dx]];
          const int level = int(v);
          grey_levels &= v >= 0.f && v <= 255.f && float(level) == v;
          ++hist[level & 255];
        }
      }
      if (!grey_levels) {
        values.clear();
        for (int dy = 0; dy < tile; ++dy) {
          const float* row = plane.row(std::min(ty * tile + dy, plane.height - 1));
          for (int dx = 0; dx < tile; ++dx) values.push_back(row[cols[dx]]);
        }
        grid.at(tx, ty) = float(median_inplace(values));
        continue;
      }
      grid.at(tx, ty) = median_of_counts(hist, n);
    }
  }
  return grid;
}

image::Plane tiled_median_background(const image::Plane& plane, bool levels_known,
                                     image::OrderedSum* sum) {
  if (plane.width < 2 || plane.height < 2) return added(plane, sum);
  const image::Plane grid = tile_medians(plane, 16, levels_known);
  if (grid.width == 1 && grid.height == 1) {
    return added(image::Plane(plane.width, plane.height, grid.data[0]), sum);
  }
  if (!sum) return image::resize(grid, plane.width, plane.height, image::Filter::kBilinear);
  return image::resize(grid, plane.width, plane.height, image::Filter::kBilinear, *sum);
}

int ground_window(int width, int height) {
  return std::max(5, odd_kernel_size(std::max(width, height) / 6));
}

image::Plane coverage_of_crop(const image::Plane& crop, Polarity polarity, Ground ground,
                              const LevelHistogram* crop_hist, double cut) {
  const bool light = polarity == Polarity::kLight;
  image::Plane inverted_crop;
  if (light) {
    inverted_crop = image::Plane(crop.width, crop.height);
    for (size_t i = 0; i < crop.data.size(); ++i) inverted_crop.data[i] = 255.f - crop.data[i];
  }
  const image::Plane& work = light ? inverted_crop : crop;
  std::optional<LevelHistogram> own_hist;
  if (!crop_hist) {
    own_hist = level_histogram(crop.data);
    if (own_hist) crop_hist = &*own_hist;
  }
  // With a histogram every value of the crop, and so of the work plane, is a level.
  // The ground's sum is gathered as its rows are made, while they are in cache.
  image::OrderedSum ground_sum;
  image::Plane alpha =
      ground == Ground::kTiledMedian
          ? tiled_median_background(work, crop_hist != nullptr, &ground_sum)
          : separable_max_filter(work, ground_window(crop.width, crop.height), &ground_sum);
  const double ink_level =
      crop_hist
          ? histogram_percentile(light ? inverted(*crop_hist) : *crop_hist, crop.data.size(), 1.5)
          : percentiles(work.data, {1.5})[0];
  const double mean_bg =
      alpha.data.empty() ? 0.0 : ground_sum.result(alpha) / double(alpha.data.size());
  const float span = float(std::max(mean_bg - ink_level, 0.001));
  // The ground plane becomes the coverage map in place. The selects are written so that
  // the loop vectorises; they give exactly std::clamp (NaN and -0 pass through) and the
  // double comparison with `cut`.
  const float cut_f = float_at_least(cut);
  float* a = alpha.data.data();
  const float* w = work.data.data();
  for (size_t i = 0; i < alpha.data.size(); ++i) {
    float v = (a[i] - w[i]) / span;
    v = v < 0.f ? 0.f : v;
    v = 1.f < v ? 1.f : v;
    a[i] = v < cut_f ? 0.f : v;
  }
  return alpha;
}

// The mask is made of whole tiles, so its components are labelled on the tile grid:
// 4-connected tiles are 4-connected pixel blocks, a component's first tile holds its
// first pixel in raster order, and counts and boxes add up tile by tile (edge tiles cut
// to the plane).
std::vector<Component> opposite_ground_components(const image::Plane& plane, Polarity main,
                                                  long long min_pixels, bool levels_known) {
  const int tile = 16;
  const bool tiny = plane.width < tile || plane.height < tile;
  Mask deep;
  if (tiny) {
    deep = Mask((plane.width + tile - 1) / tile, (plane.height + tile - 1) / tile);
  } else if (levels_known) {
    deep = tiles_with_median_below(plane, tile, 150.f);
  } else {
    const image::Plane grid = detail::tile_medians(plane, tile);
    deep = Mask(grid.width, grid.height);
    for (size_t i = 0; i < grid.data.size(); ++i) deep.data[i] = grid.data[i] < 150.f ? 1 : 0;
  }
  Mask tiles(deep.width, deep.height);
  for (size_t i = 0; i < deep.data.size(); ++i) {
    tiles.data[i] = (main == Polarity::kDark) == bool(deep.data[i]) ? 1 : 0;
  }
  const ComponentMap cm = components_with_map(tiles);
  std::vector<Component> comps(cm.components.size());
  for (size_t i = 0; i < comps.size(); ++i) {
    comps[i] = Component{int(i) + 1, Rect{plane.width, plane.height, 0, 0}, 0};
  }
  for (int ty = 0; ty < tiles.height; ++ty) {
    for (int tx = 0; tx < tiles.width; ++tx) {
      const int32_t l = cm.labels.at(tx, ty);
      if (!l) continue;
      const Rect px = clamp_rect(Rect{tx * tile, ty * tile, (tx + 1) * tile, (ty + 1) * tile},
                                 plane.width, plane.height);
      Component& c = comps[l - 1];
      c.pixels += px.area();
      c.bbox = hull(c.bbox, px);
    }
  }
  std::erase_if(comps, [&](const Component& c) { return c.pixels < min_pixels; });
  std::stable_sort(comps.begin(), comps.end(),
                   [](const Component& a, const Component& b) { return a.pixels > b.pixels; });
  return comps;
}

}  // namespace app::text_toolkit::detail
