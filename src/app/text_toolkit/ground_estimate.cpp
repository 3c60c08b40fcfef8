// The smooth ground colour under a text patch and the mask of light neutral pixels.
#include <algorithm>
#include <cmath>
#include <vector>

#include "app/text_toolkit/background.h"
#include "app/text_toolkit/stats.h"

namespace app::text_toolkit {
namespace {

using Colour = std::array<float, 3>;

constexpr double kPlanarPercentiles[] = {18.0, 30.0, 45.0};
constexpr double kResidualFloor = 5.0;
constexpr size_t kMinFitPixels = 60;
constexpr double kMaxMeanChange = 80.0;

Colour median_of(const ColorPlane& p, const Rect& r, const Mask* ink, size_t min_count, bool& ok) {
  std::vector<float> c[3];
  for (int y = r.y0; y < r.y1; ++y) {
    for (int x = r.x0; x < r.x1; ++x) {
      if (ink && ink->at(x, y)) continue;
      const float* v = p.px(x, y);
      for (int k = 0; k < 3; ++k) c[k].push_back(v[k]);
    }
  }
  ok = c[0].size() >= min_count;
  if (!ok) return {};
  return {float(median_inplace(c[0])), float(median_inplace(c[1])), float(median_inplace(c[2]))};
}

ColorPlane tiled_estimate(const ColorPlane& p, const Mask* ink, int tile) {
  const Rect all{0, 0, p.width, p.height};
  bool ok = false;
  Colour global = median_of(p, all, ink, 8, ok);
  if (!ok) global = median_of(p, all, nullptr, 0, ok);
  const int gw = (p.width + tile - 1) / tile;
  const int gh = (p.height + tile - 1) / tile;
  image::Plane grid[3] = {image::Plane(gw, gh), image::Plane(gw, gh), image::Plane(gw, gh)};
  for (int ty = 0; ty < gh; ++ty) {
    for (int tx = 0; tx < gw; ++tx) {
      const Rect r = clamp_rect(Rect{tx * tile, ty * tile, (tx + 1) * tile, (ty + 1) * tile},
                                p.width, p.height);
      Colour c = median_of(p, r, ink, 4, ok);
      if (!ok) c = global;
      for (int k = 0; k < 3; ++k) grid[k].at(tx, ty) = c[k];
    }
  }
  ColorPlane out(p.width, p.height);
  for (int k = 0; k < 3; ++k) {
    const image::Plane up =
        (gw == 1 && gh == 1) ? image::Plane(p.width, p.height, grid[k].at(0, 0))
                             : image::resize(grid[k], p.width, p.height, image::Filter::kBilinear);
    for (size_t i = 0; i < up.data.size(); ++i) out.data[i * 3 + k] = up.data[i];
  }
  return out;
}

// Least-squares plane c0 + c1 x + c2 y of each channel over the selected pixels, with
// centred coordinates for conditioning. False when the pixels do not span a plane.
bool fit_planes(const ColorPlane& p, const std::vector<uint8_t>& sel, double coef[3][3]) {
  double n = 0, sx = 0, sy = 0;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (!sel[size_t(y) * p.width + x]) continue;
      n += 1;
      sx += x;
      sy += y;
    }
  }
  const double mx = sx / n, my = sy / n;
  double sxx = 0, sxy = 0, syy = 0, sv[3] = {}, sxv[3] = {}, syv[3] = {};
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (!sel[size_t(y) * p.width + x]) continue;
      const double dx = x - mx, dy = y - my;
      sxx += dx * dx;
      sxy += dx * dy;
      syy += dy * dy;
      const float* v = p.px(x, y);
      for (int k = 0; k < 3; ++k) {
        sv[k] += v[k];
        sxv[k] += dx * v[k];
        syv[k] += dy * v[k];
      }
    }
  }
  // With centred coordinates the constant separates from the two slopes.
  const double det = sxx * syy - sxy * sxy;
  if (!(std::abs(det) > 1e-9 * std::max(1.0, sxx * syy))) return false;
  for (int k = 0; k < 3; ++k) {
    const double c1 = (sxv[k] * syy - syv[k] * sxy) / det;
    const double c2 = (syv[k] * sxx - sxv[k] * sxy) / det;
    coef[k][1] = c1;
    coef[k][2] = c2;
    coef[k][0] = sv[k] / n - c1 * mx - c2 * my;
  }
  return true;
}

}  // namespace

ColorPlane estimate_bg_rgb(const ColorPlane& plane, const std::optional<Mask>& ink, int tile) {
  if (plane.empty()) return plane;
  const Mask* mask =
      ink && ink->width == plane.width && ink->height == plane.height ? &*ink : nullptr;
  ColorPlane est = tiled_estimate(plane, mask, std::max(6, tile));
  if (plane.width < 8 || plane.height < 8) return est;

  const size_t n = size_t(plane.width) * plane.height;
  std::vector<float> residual(n);
  std::vector<uint8_t> sel(n);
  for (double pct : kPlanarPercentiles) {
    for (size_t i = 0; i < n; ++i) {
      const float* v = plane.data.data() + i * 3;
      const float* e = est.data.data() + i * 3;
      residual[i] = std::max({std::abs(v[0] - e[0]), std::abs(v[1] - e[1]), std::abs(v[2] - e[2])});
    }
    const double thr = std::max(percentile(residual, pct), kResidualFloor);
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) count += (sel[i] = residual[i] < thr);
    if (count < kMinFitPixels) break;
    double coef[3][3];
    if (!fit_planes(plane, sel, coef)) continue;  // every channel keeps its estimate
    ColorPlane fit(plane.width, plane.height);
    double change = 0;
    for (int y = 0; y < plane.height; ++y) {
      for (int x = 0; x < plane.width; ++x) {
        float* f = fit.px(x, y);
        const float* e = est.px(x, y);
        for (int k = 0; k < 3; ++k) {
          f[k] = float(coef[k][0] + coef[k][1] * x + coef[k][2] * y);
          change += std::abs(f[k] - e[k]);
        }
      }
    }
    if (change / double(n * 3) > kMaxMeanChange) break;
    est = std::move(fit);
  }
  return est;
}

Mask neutral_light_mask(const ColorPlane& plane, double thr_ratio, double max_spread) {
  Mask out(plane.width, plane.height);
  const size_t n = size_t(plane.width) * plane.height;
  float top = 0.f;
  for (size_t i = 0; i < n; ++i) {
    const float* v = plane.data.data() + i * 3;
    top = std::max(top, std::max({v[0], v[1], v[2]}));
  }
  for (size_t i = 0; i < n; ++i) {
    const float* v = plane.data.data() + i * 3;
    const float hi = std::max({v[0], v[1], v[2]});
    const float spread = hi - std::min({v[0], v[1], v[2]});
    out.data[i] = hi > thr_ratio * top && spread < max_spread;
  }
  return out;
}

}  // namespace app::text_toolkit
