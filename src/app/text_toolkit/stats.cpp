#include "app/text_toolkit/stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "app/text_toolkit/detail/histogram.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// True when every one of the n values is a whole number from 0 to 255 (NaN is not).
bool whole_levels(const float* p, size_t n) {
  size_t j = 0;
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps();
  const __m128 top = _mm_set1_ps(255.f);
  __m128 ok = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (; j + 4 <= n; j += 4) {
    const __m128 v = _mm_loadu_ps(p + j);
    const __m128 in = _mm_and_ps(_mm_cmpge_ps(v, zero), _mm_cmple_ps(v, top));
    const __m128 whole = _mm_cmpeq_ps(_mm_cvtepi32_ps(_mm_cvttps_epi32(v)), v);
    ok = _mm_and_ps(ok, _mm_and_ps(in, whole));
  }
  if (_mm_movemask_ps(ok) != 0xF) return false;
#endif
  for (; j < n; ++j) {
    const float v = p[j];
    if (!(v >= 0.f && v <= 255.f) || float(int(v)) != v) return false;
  }
  return true;
}

}  // namespace

std::optional<LevelHistogram> level_histogram(std::span<const float> values) {
  // Each chunk is checked whole first (a branch-free loop that vectorises), then counted
  // into four tables in turn, so that a run of one level does not wait on one counter.
  constexpr size_t kChunk = 512;
  std::array<LevelHistogram, 4> part{};
  const size_t n = values.size();
  for (size_t i = 0; i < n; i += kChunk) {
    const float* p = values.data() + i;
    const size_t m = std::min(kChunk, n - i);
    if (!whole_levels(p, m)) return std::nullopt;
    size_t j = 0;
    for (; j + 4 <= m; j += 4) {
      ++part[0][int(p[j])];
      ++part[1][int(p[j + 1])];
      ++part[2][int(p[j + 2])];
      ++part[3][int(p[j + 3])];
    }
    for (; j < m; ++j) ++part[0][int(p[j])];
  }
  LevelHistogram h{};
  for (int level = 0; level < 256; ++level) {
    h[level] = part[0][level] + part[1][level] + part[2][level] + part[3][level];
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
