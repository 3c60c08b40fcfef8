#include "app/text_toolkit/stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "app/text_toolkit/detail/histogram.h"

namespace app::text_toolkit {

double percentile_inplace(std::vector<float>& values, double p) {
  const size_t n = values.size();
  if (n == 0) return 0.0;
  const double rank = std::clamp(p, 0.0, 100.0) / 100.0 * double(n - 1);
  const size_t lo = size_t(std::floor(rank));
  const double frac = rank - double(lo);
  std::nth_element(values.begin(), values.begin() + lo, values.end());
  const double a = values[lo];
  if (frac <= 0.0 || lo + 1 >= n) return a;
  // The next order statistic is the smallest value of the upper part.
  const double b = *std::min_element(values.begin() + lo + 1, values.end());
  return a + (b - a) * frac;
}

double percentile(std::vector<float> values, double p) { return percentile_inplace(values, p); }

namespace detail {

std::optional<LevelHistogram> level_histogram(std::span<const float> values) {
  LevelHistogram h{};
  for (float v : values) {
    const int level = int(v);
    if (!(v >= 0.f && v <= 255.f) || float(level) != v) return std::nullopt;
    ++h[level];
  }
  return h;
}

double histogram_percentile(const LevelHistogram& h, size_t n, double p) {
  if (n == 0) return 0.0;
  // The k-th order statistic (0-based) is the first level whose running count exceeds k.
  auto order_statistic = [&](size_t k) {
    size_t seen = 0;
    for (int level = 0; level < 256; ++level) {
      seen += h[level];
      if (seen > k) return double(level);
    }
    return 255.0;
  };
  const double rank = std::clamp(p, 0.0, 100.0) / 100.0 * double(n - 1);
  const size_t lo = size_t(std::floor(rank));
  const double frac = rank - double(lo);
  const double a = order_statistic(lo);
  if (frac <= 0.0 || lo + 1 >= n) return a;
  const double b = order_statistic(lo + 1);
  return a + (b - a) * frac;
}

LevelHistogram inverted(const LevelHistogram& h) {
  LevelHistogram out;
  for (int level = 0; level < 256; ++level) out[level] = h[255 - level];
  return out;
}

}  // namespace detail

std::vector<double> percentiles(std::span<const float> values, std::initializer_list<double> ps) {
  std::vector<double> out;
  const size_t n = values.size();
  if (n == 0) return std::vector<double>(ps.size(), 0.0);
  const std::optional<detail::LevelHistogram> hist = detail::level_histogram(values);
  for (double p : ps) {
    if (hist) {
      out.push_back(detail::histogram_percentile(*hist, n, p));
    } else {
      std::vector<float> copy(values.begin(), values.end());
      out.push_back(percentile_inplace(copy, p));
    }
  }
  return out;
}

double median_inplace(std::vector<float>& values) { return percentile_inplace(values, 50.0); }

double median(std::vector<float> values) { return percentile_inplace(values, 50.0); }

long long round_half_even(double v) {
  // nearbyint honours the default rounding mode, which is round-to-nearest-even. Values
  // past the range saturate (the cast alone would be undefined), NaN reads as 0.
  if (std::isnan(v)) return 0;
  const double r = std::nearbyint(v);
  if (r >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
  return (long long)r;
}

int odd_kernel_size(int size) {
  if (size < 1) return 1;
  return size % 2 == 0 ? size + 1 : size;
}

}  // namespace app::text_toolkit
