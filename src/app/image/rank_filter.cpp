// Square maximum and minimum filters with edge replication. A square window's extreme is
// the extreme of row extremes, so each runs as a horizontal then a vertical 1-D pass.
// Small windows compare directly; large ones use the van Herk / Gil-Werman block scheme,
// which costs three comparisons per sample whatever the window.
#include <algorithm>
#include <vector>

#include "app/image/detail/edge_rows.h"
#include "app/image/image.h"

namespace app::image {
namespace {

constexpr int kDirectWindow = 7;

struct MaxOp {
  template <typename T>
  T operator()(T a, T b) const {
    return a > b ? a : b;
  }
};
struct MinOp {
  template <typename T>
  T operator()(T a, T b) const {
    return a < b ? a : b;
  }
};

// out[i] = op(in[i .. i + k - 1]) for n elements of `len` values each; in(j) returns a
// pointer to padded element j (n + k - 1 of them). g and h hold (n + k - 1) * len.
template <typename T, typename Op, typename In>
void running_extreme(In in, T* out, int n, int k, size_t len, Op op, std::vector<T>& g,
                     std::vector<T>& h) {
  if (k <= kDirectWindow) {
    for (int i = 0; i < n; ++i) {
      T* o = out + size_t(i) * len;
      std::copy_n(in(i), len, o);
      for (int j = 1; j < k; ++j) {
        const T* p = in(i + j);
        for (size_t v = 0; v < len; ++v) o[v] = op(o[v], p[v]);
      }
    }
    return;
  }
  const int m = n + k - 1;
  g.resize(size_t(m) * len);
  h.resize(size_t(m) * len);
  for (int j = 0; j < m; ++j) {
    T* gj = g.data() + size_t(j) * len;
    const T* p = in(j);
    if (j % k == 0) {
      std::copy_n(p, len, gj);
    } else {
      const T* prev = gj - len;
      for (size_t v = 0; v < len; ++v) gj[v] = op(prev[v], p[v]);
    }
  }
  for (int j = m - 1; j >= 0; --j) {
    T* hj = h.data() + size_t(j) * len;
    const T* p = in(j);
    if (j % k == k - 1 || j == m - 1) {
      std::copy_n(p, len, hj);
    } else {
      const T* next = hj + len;
      for (size_t v = 0; v < len; ++v) hj[v] = op(next[v], p[v]);
    }
  }
  for (int i = 0; i < n; ++i) {
    const T* a = h.data() + size_t(i) * len;
    const T* b = g.data() + size_t(i + k - 1) * len;
    T* o = out + size_t(i) * len;
    for (size_t v = 0; v < len; ++v) o[v] = op(a[v], b[v]);
  }
}

template <typename T, typename Op>
void extreme_filter(const T* src, T* dst, int w, int h, int c, int size, Op op) {
  const int k = detail::odd_size(size);
  const int r = k / 2;
  const size_t row_len = size_t(w) * c;
  std::vector<T> tmp(row_len * h);
  std::vector<T> padded((size_t(w) + 2 * r) * c);
  std::vector<T> g, hh;
  for (int y = 0; y < h; ++y) {
    detail::pad_row(src + y * row_len, w, c, r, padded.data());
    running_extreme<T>([&](int j) { return padded.data() + size_t(j) * c; },
                       tmp.data() + y * row_len, w, k, size_t(c), op, g, hh);
  }
  const auto rows = detail::clamped_indices(h, r);
  running_extreme<T>([&](int j) { return tmp.data() + size_t(rows[j]) * row_len; }, dst, h, k,
                     row_len, op, g, hh);
}

template <typename Op>
Image filter_image(const Image& img, int size, Op op) {
  if (img.empty()) return img;
  Image out(img.width, img.height, img.channels);
  extreme_filter(img.pixels.data(), out.pixels.data(), img.width, img.height, img.channels, size,
                 op);
  return out;
}

template <typename Op>
Plane filter_plane(const Plane& plane, int size, Op op) {
  if (plane.empty()) return plane;
  Plane out(plane.width, plane.height);
  extreme_filter(plane.data.data(), out.data.data(), plane.width, plane.height, 1, size, op);
  return out;
}

}  // namespace

Image max_filter(const Image& img, int size) { return filter_image(img, size, MaxOp{}); }
Image min_filter(const Image& img, int size) { return filter_image(img, size, MinOp{}); }
Plane max_filter(const Plane& plane, int size) { return filter_plane(plane, size, MaxOp{}); }
Plane min_filter(const Plane& plane, int size) { return filter_plane(plane, size, MinOp{}); }

}  // namespace app::image
