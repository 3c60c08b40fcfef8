// Filter functions and coefficient tables for resize().
#include <cmath>
#include <numbers>

#include "app/image/detail/resample_kernels.h"

namespace app::image::detail {
namespace {

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

}  // namespace

double filter_support(Filter filter) {
  switch (filter) {
    case Filter::kBox:
      return 0.5;
    case Filter::kBilinear:
      return 1.0;
    case Filter::kBicubic:
      return 2.0;
    case Filter::kLanczos:
      return 3.0;
    case Filter::kNearest:
      break;
  }
  return 0.0;
}

double filter_weight(Filter filter, double x) {
  switch (filter) {
    case Filter::kBox:
      return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0;
    case Filter::kBilinear:
      x = std::fabs(x);
      return x < 1.0 ? 1.0 - x : 0.0;
    case Filter::kBicubic: {
      // Keys' cubic convolution with a = -0.5.
      constexpr double a = -0.5;
      x = std::fabs(x);
      if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
      if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
      return 0.0;
    }
    case Filter::kLanczos:
      return (-3.0 <= x && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
    case Filter::kNearest:
      break;
  }
  return 0.0;
}

KernelTable make_kernel_table(int in_size, double in0, double in1, int out_size, Filter filter) {
  KernelTable t;
  const double scale = (in1 - in0) / out_size;
  const double filterscale = scale < 1.0 ? 1.0 : scale;
  const double support = filter_support(filter) * filterscale;
  t.ksize = int(std::ceil(support)) * 2 + 1;
  t.first.resize(out_size);
  t.count.resize(out_size);
  t.weights.assign(size_t(out_size) * t.ksize, 0.0);
  const double ss = 1.0 / filterscale;
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = in0 + (xx + 0.5) * scale;
    // Truncation after adding 0.5 is the reference's rounding of the window ends.
    int xmin = int(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = int(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    double* k = t.weights.data() + size_t(xx) * t.ksize;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      const double w = filter_weight(filter, (x + xmin - center + 0.5) * ss);
      k[x] = w;
      ww += w;
    }
    if (ww != 0.0) {
      for (int x = 0; x < xmax; ++x) k[x] /= ww;
    }
    t.first[xx] = xmin;
    t.count[xx] = xmax < 0 ? 0 : xmax;
  }
  return t;
}

std::vector<int32_t> fixed_point_weights(const KernelTable& table) {
  std::vector<int32_t> out(table.weights.size());
  constexpr double one = double(1 << kPrecisionBits);
  for (size_t i = 0; i < out.size(); ++i) {
    const double w = table.weights[i];
    out[i] = w < 0 ? int32_t(-0.5 + w * one) : int32_t(0.5 + w * one);
  }
  return out;
}

}  // namespace app::image::detail
