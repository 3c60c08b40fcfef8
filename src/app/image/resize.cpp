// Separable resampling with the reference library's arithmetic: a horizontal pass over the
// rows the vertical pass needs, then a vertical pass. 8-bit data uses 22-bit fixed-point
// weights and an 8-bit intermediate; float planes use double weights and a float
// intermediate. RGBA is resized premultiplied.
#include <algorithm>
#include <cmath>

#include "app/image/detail/bands.h"
#include "app/image/detail/check.h"
#include "app/image/detail/cpu.h"
#include "app/image/detail/pixel_math.h"
#include "app/image/detail/resample_kernels.h"
#include "app/image/image.h"

namespace app::image {
namespace {

using detail::KernelTable;

template <int C>
void horizontal_rows_8(const Image& in, int y0, Image& out, const KernelTable& t,
                       const std::vector<int32_t>& w, bool premultiply) {
  constexpr int32_t half = 1 << (detail::kPrecisionBits - 1);
  std::vector<uint8_t> row(premultiply ? size_t(in.width) * C : 0);
  for (int y = 0; y < out.height; ++y) {
    const uint8_t* src = in.row(y0 + y);
    if (premultiply) {
      detail::premultiply_row(src, row.data(), size_t(in.width));
      src = row.data();
    }
    uint8_t* dst = out.row(y);
    for (int xx = 0; xx < out.width; ++xx) {
      const int32_t* k = w.data() + size_t(xx) * t.ksize;
      const uint8_t* p = src + size_t(t.first[xx]) * C;
      const int n = t.count[xx];
      int32_t s[C];
      for (int c = 0; c < C; ++c) s[c] = half;
      for (int x = 0; x < n; ++x) {
        for (int c = 0; c < C; ++c) s[c] += int32_t(p[x * C + c]) * k[x];
      }
      for (int c = 0; c < C; ++c) dst[xx * C + c] = detail::clip_fixed(s[c]);
    }
  }
}

// `premultiply` (RGBA only): colour is multiplied by alpha as each row is read, so no
// premultiplied copy of the whole source is made.
void horizontal_8(const Image& in, int y0, Image& out, const KernelTable& t,
                  const std::vector<int32_t>& w, bool premultiply) {
  if (detail::horizontal_8_avx2(in, y0, out, t, w, premultiply)) return;
  switch (in.channels) {
    case 1:
      return horizontal_rows_8<1>(in, y0, out, t, w, false);
    case 3:
      return horizontal_rows_8<3>(in, y0, out, t, w, false);
    case 4:
      return horizontal_rows_8<4>(in, y0, out, t, w, premultiply);
    default:
      return horizontal_rows_8<2>(in, y0, out, t, w, false);
  }
}

inline void vertical_kernel(const uint8_t* const* rows, const int32_t* k, int n, int32_t* acc,
                            uint8_t* dst, size_t len) {
  constexpr int32_t half = 1 << (detail::kPrecisionBits - 1);
  for (size_t i = 0; i < len; ++i) acc[i] = half;
  for (int j = 0; j < n; ++j) {
    const uint8_t* src = rows[j];
    const int32_t kj = k[j];
    for (size_t i = 0; i < len; ++i) acc[i] += int32_t(src[i]) * kj;
  }
  for (size_t i = 0; i < len; ++i) dst[i] = detail::clip_fixed(acc[i]);
}
APP_IMAGE_DISPATCH(vertical_run,
                   (const uint8_t* const* rows, const int32_t* k, int n, int32_t* acc, uint8_t* dst,
                    size_t len),
                   (rows, k, n, acc, dst, len), vertical_kernel)

// One output row is a weighted sum of whole input rows: contiguous and vectorisable.
void vertical_8(const Image& in, int y_shift, Image& out, const KernelTable& t,
                const std::vector<int32_t>& w, int yy_begin, int yy_end) {
  const size_t n = size_t(out.width) * out.channels;
  std::vector<int32_t> acc(n);
  std::vector<const uint8_t*> rows(size_t(t.ksize));
  for (int yy = yy_begin; yy < yy_end; ++yy) {
    for (int j = 0; j < t.count[yy]; ++j) rows[j] = in.row(t.first[yy] - y_shift + j);
    vertical_run(rows.data(), w.data() + size_t(yy) * t.ksize, t.count[yy], acc.data(), out.row(yy),
                 n);
  }
}

void horizontal_f(const Plane& in, int y0, Plane& out, const KernelTable& t) {
  for (int y = 0; y < out.height; ++y) {
    const float* src = in.row(y0 + y);
    float* dst = out.row(y);
    for (int xx = 0; xx < out.width; ++xx) {
      const double* k = t.row(xx);
      const float* p = src + t.first[xx];
      double s = 0.0;
      for (int x = 0; x < t.count[xx]; ++x) s += p[x] * k[x];
      dst[xx] = float(s);
    }
  }
}

// Blocks of output values are summed in registers, tap by tap in the table's order, so
// each value gets exactly the additions of a whole-row double accumulator.
inline void vertical_f_kernel(const float* const* rows, const double* k, int n, float* dst,
                              size_t len) {
  constexpr size_t kBlock = 16;
  size_t i = 0;
  for (; i + kBlock <= len; i += kBlock) {
    double acc[kBlock];
    for (size_t e = 0; e < kBlock; ++e) acc[e] = 0.0;
    for (int j = 0; j < n; ++j) {
      const float* src = rows[j] + i;
      const double kj = k[j];
      for (size_t e = 0; e < kBlock; ++e) acc[e] += src[e] * kj;
    }
    for (size_t e = 0; e < kBlock; ++e) dst[i + e] = float(acc[e]);
  }
  for (; i < len; ++i) {
    double acc = 0.0;
    for (int j = 0; j < n; ++j) acc += rows[j][i] * k[j];
    dst[i] = float(acc);
  }
}
APP_IMAGE_DISPATCH(vertical_f_run,
                   (const float* const* rows, const double* k, int n, float* dst, size_t len),
                   (rows, k, n, dst, len), vertical_f_kernel)

void vertical_f(const Plane& in, int y_shift, Plane& out, const KernelTable& t, OrderedSum* sum) {
  std::vector<const float*> rows(size_t(t.ksize));
  for (int yy = 0; yy < out.height; ++yy) {
    for (int j = 0; j < t.count[yy]; ++j) rows[j] = in.row(t.first[yy] - y_shift + j);
    vertical_f_run(rows.data(), t.row(yy), t.count[yy], out.row(yy), size_t(out.width));
    if (sum) sum->add(out.row(yy), size_t(out.width));
  }
}

// Nearest neighbour as the reference's affine scaling: source positions stepped by
// repeated addition from the first pixel centre.
std::vector<int> nearest_index(int in_size, int out_size) {
  std::vector<int> idx(out_size);
  const double step = double(in_size) / out_size;
  double pos = step * 0.5;
  for (int i = 0; i < out_size; ++i) {
    int v = pos < 0.0 ? -1 : int(pos);
    idx[i] = std::clamp(v, 0, in_size - 1);
    pos += step;
  }
  return idx;
}

template <typename Raster, typename Copy>
Raster nearest(const Raster& in, int width, int height, Raster out, Copy copy_px) {
  const auto xs = nearest_index(in.width, width);
  const auto ys = nearest_index(in.height, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) copy_px(out, x, y, in, xs[x], ys[y]);
  }
  return out;
}

void check_size(int in_w, int in_h, int width, int height) {
  detail::require(width > 0 && height > 0, "resize: target size must be positive");
  detail::require(in_w > 0 && in_h > 0, "resize: empty source");
}

// The horizontal pass for rows [y0, y0 + out.height) of `in`, banded.
void horizontal_8_banded(const Image& in, int y0, Image& out, const KernelTable& t,
                         const std::vector<int32_t>& w, bool premultiply, int threads) {
  if (threads <= 1) return horizontal_8(in, y0, out, t, w, premultiply);
  const size_t row_bytes = size_t(out.width) * out.channels;
  detail::in_bands(out.height, threads, [&](int begin, int end) {
    Image band(out.width, end - begin, out.channels);
    horizontal_8(in, y0 + begin, band, t, w, premultiply);
    std::copy(band.pixels.begin(), band.pixels.end(), out.pixels.begin() + begin * row_bytes);
  });
}

void vertical_8_banded(const Image& in, int y_shift, Image& out, const KernelTable& t,
                       const std::vector<int32_t>& w, int threads) {
  detail::in_bands(out.height, threads,
                   [&](int begin, int end) { vertical_8(in, y_shift, out, t, w, begin, end); });
}

// With `premultiply` (RGBA) the source is read premultiplied and the result stays so.
Image resize_8(const Image& in, int width, int height, Filter filter, bool premultiply,
               int threads) {
  const bool need_h = width != in.width;
  const bool need_v = height != in.height;
  const KernelTable th = detail::make_kernel_table(in.width, 0, in.width, width, filter);
  const KernelTable tv = detail::make_kernel_table(in.height, 0, in.height, height, filter);
  const auto wh = detail::fixed_point_weights(th);
  const auto wv = detail::fixed_point_weights(tv);
  if (!need_h) {
    Image out(in.width, height, in.channels);
    vertical_8_banded(premultiply ? app::image::premultiply(in) : in, 0, out, tv, wv, threads);
    return out;
  }
  // Only the rows the vertical pass reads are resampled horizontally.
  const int y_first = tv.first[0];
  const int y_last = tv.first[height - 1] + tv.count[height - 1];
  Image tmp(width, need_v ? y_last - y_first : in.height, in.channels);
  horizontal_8_banded(in, need_v ? y_first : 0, tmp, th, wh, premultiply, threads);
  if (!need_v) return tmp;
  Image out(width, height, in.channels);
  vertical_8_banded(tmp, y_first, out, tv, wv, threads);
  return out;
}

}  // namespace

Image resize(const Image& img, int width, int height, Filter filter, int threads) {
  check_size(img.width, img.height, width, height);
  if (filter == Filter::kNearest) {
    const int c = img.channels;
    return nearest(img, width, height, Image(width, height, c),
                   [c](Image& o, int x, int y, const Image& i, int sx, int sy) {
                     std::copy_n(i.row(sy) + size_t(sx) * c, c, &o.at(x, y));
                   });
  }
  if (width == img.width && height == img.height) return img;
  if (img.channels == 4) {
    // The reference resizes RGBA premultiplied and divides the alpha out afterwards.
    Image out = resize_8(img, width, height, filter, true, threads);
    detail::unpremultiply_row(out.pixels.data(), size_t(out.width) * out.height);
    return out;
  }
  return resize_8(img, width, height, filter, false, threads);
}

namespace {

// With `sum`, the values of the result are added to it in raster order: row by row as the
// vertical pass makes them, or all at the end on the paths without one.
Plane resize_plane(const Plane& plane, int width, int height, Filter filter, OrderedSum* sum) {
  check_size(plane.width, plane.height, width, height);
  auto added = [sum](Plane p) {
    if (sum) sum->add(p.data.data(), p.data.size());
    return p;
  };
  if (filter == Filter::kNearest) {
    return added(nearest(
        plane, width, height, Plane(width, height),
        [](Plane& o, int x, int y, const Plane& i, int sx, int sy) { o.at(x, y) = i.at(sx, sy); }));
  }
  const bool need_h = width != plane.width;
  const bool need_v = height != plane.height;
  if (!need_h && !need_v) return added(plane);
  const KernelTable th = detail::make_kernel_table(plane.width, 0, plane.width, width, filter);
  const KernelTable tv = detail::make_kernel_table(plane.height, 0, plane.height, height, filter);
  if (!need_h) {
    Plane out(plane.width, height);
    vertical_f(plane, 0, out, tv, sum);
    return out;
  }
  const int y_first = tv.first[0];
  const int y_last = tv.first[height - 1] + tv.count[height - 1];
  Plane tmp(width, need_v ? y_last - y_first : plane.height);
  horizontal_f(plane, need_v ? y_first : 0, tmp, th);
  if (!need_v) return added(std::move(tmp));
  Plane out(width, height);
  vertical_f(tmp, y_first, out, tv, sum);
  return out;
}

}  // namespace

Plane resize(const Plane& plane, int width, int height, Filter filter) {
  return resize_plane(plane, width, height, filter, nullptr);
}

Plane resize(const Plane& plane, int width, int height, Filter filter, OrderedSum& sum) {
  return resize_plane(plane, width, height, filter, &sum);
}

}  // namespace app::image
