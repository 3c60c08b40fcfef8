// Square maximum and minimum filters with edge replication. A square window's extreme is
// the extreme of row extremes, so each runs as a horizontal then a vertical 1-D pass over
// whole rows. Small windows compare directly; larger ones use the van Herk / Gil-Werman
// block scheme, which costs three comparisons per sample whatever the window.
#include <algorithm>
#include <vector>

#include "app/image/detail/cpu.h"
#include "app/image/detail/edge_rows.h"
#include "app/image/image.h"

namespace app::image {
namespace {

constexpr int kDirectWindow = 21;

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

// out[i] = op(x[i], x[i + s], ..., x[i + (k-1) s]) for i < n: the direct window, with s the
// distance between neighbouring window samples (channels in a row, a row stride across
// rows) and `x` given as k row pointers so both passes share it.
template <typename T, typename Op>
inline void direct_window(const T* const* x, int k, T* out, size_t n, Op op) {
  std::copy_n(x[0], n, out);
  for (int j = 1; j < k; ++j) {
    const T* p = x[j];
    for (size_t i = 0; i < n; ++i) out[i] = op(out[i], p[i]);
  }
}

// van Herk / Gil-Werman over m = n + k - 1 padded elements of `len` values each: prefix
// extremes g within blocks of k, suffix extremes h, then out[i] = op(h[i], g[i + k - 1]).
template <typename T, typename Op>
inline void block_window(const T* const* x, int n, int k, size_t len, T* out, T* g, T* h, Op op) {
  const int m = n + k - 1;
  for (int j = 0; j < m; ++j) {
    T* gj = g + size_t(j) * len;
    if (j % k == 0) {
      std::copy_n(x[j], len, gj);
    } else {
      const T* p = x[j];
      for (size_t v = 0; v < len; ++v) gj[v] = op(gj[v - len], p[v]);
    }
  }
  for (int j = m - 1; j >= 0; --j) {
    T* hj = h + size_t(j) * len;
    if (j % k == k - 1 || j == m - 1) {
      std::copy_n(x[j], len, hj);
    } else {
      const T* p = x[j];
      for (size_t v = 0; v < len; ++v) hj[v] = op(hj[v + len], p[v]);
    }
  }
  for (int i = 0; i < n; ++i) {
    const T* a = h + size_t(i) * len;
    const T* b = g + size_t(i + k - 1) * len;
    T* o = out + size_t(i) * len;
    for (size_t v = 0; v < len; ++v) o[v] = op(a[v], b[v]);
  }
}

// One channel's van Herk pass along a padded row (samples `c` apart).
template <typename T, typename Op>
inline void block_row(const T* x, int n, int k, int c, T* out, T* g, T* h, Op op) {
  const int m = n + k - 1;
  for (int ch = 0; ch < c; ++ch) {
    const T* xc = x + ch;
    for (int b = 0; b < m; b += k) {
      const int e = std::min(b + k, m);
      g[b] = xc[size_t(b) * c];
      for (int j = b + 1; j < e; ++j) g[j] = op(g[j - 1], xc[size_t(j) * c]);
      h[e - 1] = xc[size_t(e - 1) * c];
      for (int j = e - 2; j >= b; --j) h[j] = op(h[j + 1], xc[size_t(j) * c]);
    }
    for (int i = 0; i < n; ++i) out[size_t(i) * c + ch] = op(h[i], g[i + k - 1]);
  }
}

template <typename T, typename Op>
struct Job {
  const T* src;
  T* dst;
  int w, h, c, k;
};

template <typename T, typename Op>
inline void extreme_filter(const Job<T, Op>& j) {
  const Op op;
  const int k = j.k, r = k / 2;
  const size_t row_len = size_t(j.w) * j.c;
  const auto rows = detail::clamped_indices(j.h, r);
  std::vector<T> padded((size_t(j.w) + 2 * r) * j.c);
  std::vector<const T*> x(size_t(j.h) + k);
  auto horizontal = [&](int y, T* out, T* g, T* h) {
    detail::pad_row(j.src + y * row_len, j.w, j.c, r, padded.data());
    if (k <= kDirectWindow) {
      const T* pad[kDirectWindow] = {};
      for (int s = 0; s < k; ++s) pad[s] = padded.data() + size_t(s) * j.c;
      direct_window(pad, k, out, row_len, op);
    } else {
      block_row(padded.data(), j.w, k, j.c, out, g, h, op);
    }
  };
  if (k <= kDirectWindow) {
    // Rows filtered horizontally stream through a ring of k rows.
    std::vector<T> ring(row_len * k);
    std::vector<int> held(size_t(k), -1);
    auto row = [&](int y) -> const T* {
      T* slot = ring.data() + size_t(y % k) * row_len;
      if (held[size_t(y % k)] != y) {
        horizontal(y, slot, nullptr, nullptr);
        held[size_t(y % k)] = y;
      }
      return slot;
    };
    for (int y = 0; y < j.h; ++y) {
      const T* win[kDirectWindow] = {};
      for (int s = 0; s < k; ++s) win[s] = row(rows[y + s]);
      direct_window(win, k, j.dst + y * row_len, row_len, op);
    }
    return;
  }
  std::vector<T> tmp(row_len * j.h);
  std::vector<T> g((size_t(j.w) + k)), hh(size_t(j.w) + k);
  for (int y = 0; y < j.h; ++y) horizontal(y, tmp.data() + y * row_len, g.data(), hh.data());
  // Across rows the blocks run over whole rows; a strip of columns at a time keeps the
  // prefix and suffix buffers small.
  constexpr size_t kStrip = 512;
  g.resize((size_t(j.h) + k) * kStrip);
  hh.resize((size_t(j.h) + k) * kStrip);
  std::vector<T> strip_out(size_t(j.h) * kStrip);
  for (size_t x0 = 0; x0 < row_len; x0 += kStrip) {
    const size_t len = std::min(kStrip, row_len - x0);
    for (int s = 0; s < j.h + k - 1; ++s) x[s] = tmp.data() + size_t(rows[s]) * row_len + x0;
    block_window(x.data(), j.h, k, len, strip_out.data(), g.data(), hh.data(), op);
    for (int y = 0; y < j.h; ++y) {
      std::copy_n(strip_out.data() + size_t(y) * len, len, j.dst + y * row_len + x0);
    }
  }
}

#define RANK_KERNEL(name, T, Op)                                      \
  inline void name##_body(const Job<T, Op>& j) { extreme_filter(j); } \
  APP_IMAGE_DISPATCH(name, (const Job<T, Op>& j), (j), name##_body)
RANK_KERNEL(max_u8, uint8_t, MaxOp)
RANK_KERNEL(min_u8, uint8_t, MinOp)
RANK_KERNEL(max_f32, float, MaxOp)
RANK_KERNEL(min_f32, float, MinOp)
#undef RANK_KERNEL

}  // namespace

namespace {

Image blank_like(const Image& img) { return Image(img.width, img.height, img.channels); }
Plane blank_like(const Plane& plane) { return Plane(plane.width, plane.height); }

template <typename Raster, typename Kernel>
Raster run_filter(const Raster& in, int size, int channels, Kernel kernel) {
  if (in.empty()) return in;
  Raster out = blank_like(in);
  kernel({in.row(0), out.row(0), in.width, in.height, channels, detail::odd_size(size)});
  return out;
}

}  // namespace

Image max_filter(const Image& img, int size) { return run_filter(img, size, img.channels, max_u8); }
Image min_filter(const Image& img, int size) { return run_filter(img, size, img.channels, min_u8); }
Plane max_filter(const Plane& plane, int size) { return run_filter(plane, size, 1, max_f32); }
Plane min_filter(const Plane& plane, int size) { return run_filter(plane, size, 1, min_f32); }

}  // namespace app::image
