#include "app/text_toolkit/stats.h"

#include <algorithm>
#include <cmath>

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

double median_inplace(std::vector<float>& values) { return percentile_inplace(values, 50.0); }

double median(std::vector<float> values) { return percentile_inplace(values, 50.0); }

long long round_half_even(double v) {
  // nearbyint honours the default rounding mode, which is round-to-nearest-even.
  return (long long)std::nearbyint(v);
}

int odd_kernel_size(int size) {
  if (size < 1) return 1;
  return size % 2 == 0 ? size + 1 : size;
}

}  // namespace app::text_toolkit
