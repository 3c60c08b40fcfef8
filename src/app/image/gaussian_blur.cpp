// Gaussian blur by a sampled, normalised kernel of radius ceil(4 sigma), separable, with
// edge replication. Rows are blurred horizontally into a ring of 2r + 1 float rows from
// which each output row is summed vertically, so memory stays a few rows.
#include <algorithm>
#include <cmath>
#include <vector>

#include "app/image/detail/cpu.h"
#include "app/image/detail/edge_rows.h"
#include "app/image/detail/pixel_math.h"
#include "app/image/image.h"

namespace app::image {
namespace {

// Weights w[0..r] of the half kernel (w[j] applies at offsets -j and +j).
std::vector<float> half_kernel(double sigma) {
  const int r = std::max(1, int(std::ceil(4.0 * sigma)));
  std::vector<double> w(r + 1);
  double sum = 0.0;
  for (int j = 0; j <= r; ++j) {
    w[j] = std::exp(-double(j) * j / (2.0 * sigma * sigma));
    sum += j == 0 ? w[j] : 2.0 * w[j];
  }
  std::vector<float> out(r + 1);
  for (int j = 0; j <= r; ++j) out[j] = float(w[j] / sum);
  return out;
}

// dst[i] = w0 x[i] + sum_j wj (x[i - j c] + x[i + j c]) along a padded row.
inline void row_kernel(const float* center, const float* wk, int r, int c, float* dst, size_t len) {
  for (size_t i = 0; i < len; ++i) dst[i] = wk[0] * center[i];
  for (int j = 1; j <= r; ++j) {
    const float wj = wk[j];
    const float* left = center - size_t(j) * c;
    const float* right = center + size_t(j) * c;
    for (size_t i = 0; i < len; ++i) dst[i] += wj * (left[i] + right[i]);
  }
}
APP_IMAGE_DISPATCH(blur_row,
                   (const float* center, const float* wk, int r, int c, float* dst, size_t len),
                   (center, wk, r, c, dst, len), row_kernel)

// acc[i] = w0 rows[r][i] + sum_j wj (rows[r - j][i] + rows[r + j][i]).
inline void column_kernel(const float* const* rows, const float* wk, int r, float* acc,
                          size_t len) {
  const float* mid = rows[r];
  for (size_t i = 0; i < len; ++i) acc[i] = wk[0] * mid[i];
  for (int j = 1; j <= r; ++j) {
    const float* up = rows[r - j];
    const float* down = rows[r + j];
    const float wj = wk[j];
    for (size_t i = 0; i < len; ++i) acc[i] += wj * (up[i] + down[i]);
  }
}
APP_IMAGE_DISPATCH(blur_column,
                   (const float* const* rows, const float* wk, int r, float* acc, size_t len),
                   (rows, wk, r, acc, len), column_kernel)

template <typename T, typename Store>
void blur(const T* src, int w, int h, int c, double sigma, Store store) {
  const auto wk = half_kernel(sigma);
  const int r = int(wk.size()) - 1;
  const size_t len = size_t(w) * c;
  const int ring_size = 2 * r + 1;
  std::vector<float> ring(len * ring_size);
  std::vector<float> padded((size_t(w) + 2 * r) * c);
  std::vector<float> acc(len);
  std::vector<int> slot_row(ring_size, -1);

  auto blurred_row = [&](int y) -> const float* {
    float* dst = ring.data() + size_t(y % ring_size) * len;
    if (slot_row[y % ring_size] == y) return dst;
    slot_row[y % ring_size] = y;
    const T* s = src + size_t(y) * len;
    std::vector<float>& p = padded;
    for (int i = 0; i < r; ++i) {
      for (int ch = 0; ch < c; ++ch) {
        p[size_t(i) * c + ch] = float(s[ch]);
        p[(size_t(r) + w + i) * c + ch] = float(s[len - c + ch]);
      }
    }
    for (size_t i = 0; i < len; ++i) p[size_t(r) * c + i] = float(s[i]);
    blur_row(p.data() + size_t(r) * c, wk.data(), r, c, dst, len);
    return dst;
  };

  std::vector<const float*> window(static_cast<size_t>(ring_size));
  for (int y = 0; y < h; ++y) {
    for (int j = -r; j <= r; ++j) window[size_t(j + r)] = blurred_row(std::clamp(y + j, 0, h - 1));
    blur_column(window.data(), wk.data(), r, acc.data(), len);
    store(y, acc.data(), len);
  }
}

}  // namespace

Image gaussian_blur(const Image& img, double sigma) {
  if (img.empty() || !(sigma > 0.0)) return img;
  Image out(img.width, img.height, img.channels);
  blur(img.pixels.data(), img.width, img.height, img.channels, sigma,
       [&](int y, const float* v, size_t n) {
         uint8_t* d = out.row(y);
         for (size_t i = 0; i < n; ++i) d[i] = detail::round_to_u8(v[i]);
       });
  return out;
}

Plane gaussian_blur(const Plane& plane, double sigma) {
  if (plane.empty() || !(sigma > 0.0)) return plane;
  Plane out(plane.width, plane.height);
  blur(plane.data.data(), plane.width, plane.height, 1, sigma,
       [&](int y, const float* v, size_t n) { std::copy_n(v, n, out.row(y)); });
  return out;
}

}  // namespace app::image
