// The ordered double sum of a float plane. A strictly ordered sum waits on the latency of
// every addition; when no addition can round, the order cannot matter, and four running
// sums of two lanes each give the same bits.
#include <cmath>
#include <limits>

#include "app/image/image.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace app::image {
namespace {

double sequential_sum(const float* v, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += v[i];
  return sum;
}

// Any-order sum of the values, their smallest positive value (infinity when none) and
// whether all of them are finite and non-negative.
struct Survey {
  double sum = 0.0;
  float min_positive = std::numeric_limits<float>::infinity();
  bool finite_non_negative = true;
};

Survey survey(const float* v, size_t n) {
  Survey s;
  size_t i = 0;
  double tail = 0.0;
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps();
  const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
  const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  __m128 ok = _mm_castsi128_ps(_mm_set1_epi32(-1));
  __m128 low = inf;
  __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd(), a2 = _mm_setzero_pd(),
          a3 = _mm_setzero_pd();
  for (; i + 8 <= n; i += 8) {
    const __m128 x = _mm_loadu_ps(v + i);
    const __m128 y = _mm_loadu_ps(v + i + 4);
    ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(x, zero), _mm_cmple_ps(x, largest)));
    ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(y, zero), _mm_cmple_ps(y, largest)));
    const __m128 px = _mm_cmpgt_ps(x, zero);
    const __m128 py = _mm_cmpgt_ps(y, zero);
    low = _mm_min_ps(low, _mm_or_ps(_mm_and_ps(px, x), _mm_andnot_ps(px, inf)));
    low = _mm_min_ps(low, _mm_or_ps(_mm_and_ps(py, y), _mm_andnot_ps(py, inf)));
    a0 = _mm_add_pd(a0, _mm_cvtps_pd(x));
    a1 = _mm_add_pd(a1, _mm_cvtps_pd(_mm_movehl_ps(x, x)));
    a2 = _mm_add_pd(a2, _mm_cvtps_pd(y));
    a3 = _mm_add_pd(a3, _mm_cvtps_pd(_mm_movehl_ps(y, y)));
  }
  s.finite_non_negative = _mm_movemask_ps(ok) == 0xF;
  alignas(16) float lows[4];
  _mm_store_ps(lows, low);
  for (const float l : lows) s.min_positive = std::fmin(s.min_positive, l);
  alignas(16) double sums[2];
  _mm_store_pd(sums, _mm_add_pd(_mm_add_pd(a0, a1), _mm_add_pd(a2, a3)));
  s.sum = sums[0] + sums[1];
#endif
  for (; i < n; ++i) {
    const float x = v[i];
    if (!(x >= 0.f && x <= std::numeric_limits<float>::max())) s.finite_non_negative = false;
    if (x > 0.f) s.min_positive = std::fmin(s.min_positive, x);
    tail += x;
  }
  s.sum += tail;
  return s;
}

}  // namespace

void OrderedSum::add(const float* values, size_t n) {
  const Survey s = survey(values, n);
  // Exact whenever result() takes it, since every partial sum then is.
  sum_ += s.sum;
  min_positive_ = std::fmin(min_positive_, s.min_positive);
  finite_non_negative_ = finite_non_negative_ && s.finite_non_negative;
}

double OrderedSum::result(const Plane& plane) const {
  const float* v = plane.data.data();
  const size_t n = plane.data.size();
  if (!finite_non_negative_) return sequential_sum(v, n);
  if (std::isinf(min_positive_)) return 0.0;  // only zeros: every partial sum is +0
  // Every value is a multiple of q, the spacing of floats at the smallest positive value,
  // so every partial sum is a multiple of q no larger than the total: below 2^53 q each is
  // a double, and no addition rounds. The margin of 2 covers the rounding of `sum_`
  // itself when that bound does not hold.
  int e = 0;
  std::frexp(min_positive_, &e);  // min_positive_ >= 2^(e-1)
  const double q = std::ldexp(1.0, e - 1 - (std::numeric_limits<float>::digits - 1));
  if (sum_ < std::ldexp(q, std::numeric_limits<double>::digits - 1)) return sum_;
  return sequential_sum(v, n);
}

double ordered_sum(const Plane& plane) {
  OrderedSum sum;
  sum.add(plane.data.data(), plane.data.size());
  return sum.result(plane);
}

}  // namespace app::image
