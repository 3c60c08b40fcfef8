#include "app/text_toolkit/stats.h"

#include "app/text_toolkit/detail/histogram.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace app::text_toolkit {
namespace {

// Order statistics read straight off a sorted copy.
double reference_percentile(std::vector<float> v, double p) {
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * double(v.size() - 1);
  const size_t lo = size_t(rank);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (double(v[hi]) - v[lo]) * (rank - double(lo));
}

TEST(Stats, PercentilesInterpolateBetweenOrderStatistics) {
  struct Case {
    std::vector<float> values;
    double p;
    double want;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, 50, 2.5},  {{4, 1, 3, 2}, 0, 1},
      {{4, 1, 3, 2}, 100, 4},   {{10, 20}, 25, 12.5},
      {{0, 100, 200}, 98, 196}, {{5}, 37, 5},
      {{3, 1, 2}, 50, 2},       {{0, 10, 20, 30, 40}, 1.5, 0.6},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(percentile(c.values, c.p), c.want) << "p=" << c.p;
  }
  EXPECT_EQ(percentile({}, 50), 0.0);
}

TEST(Stats, PercentileMatchesSortedReferenceOnRandomData) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(0, 255);
  for (int n : {2, 3, 17, 256, 1001}) {
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = float(value(rng));
    for (double p : {1.5, 2.0, 50.0, 80.0, 98.0}) {
      EXPECT_NEAR(percentile(v, p), reference_percentile(v, p), 1e-9) << n << " " << p;
    }
  }
}

TEST(Stats, BatchPercentilesAgreeForGreyLevelsAndFractions) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> level(0, 255);
  std::vector<float> grey(999), frac(999);
  for (size_t i = 0; i < grey.size(); ++i) {
    grey[i] = float(level(rng));
    frac[i] = grey[i] + 0.25f;  // not grey levels: the sorting path
  }
  for (const std::vector<float>* v : {&grey, &frac}) {
    const std::vector<double> got = percentiles(*v, {1.5, 2.0, 50.0, 98.0});
    const double ps[] = {1.5, 2.0, 50.0, 98.0};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], reference_percentile(*v, ps[i]), 1e-9);
  }
  EXPECT_EQ(percentiles({}, {50.0}), std::vector<double>{0.0});
  const std::vector<float> two{10, 20};
  EXPECT_EQ(percentiles(two, {0.0, 50.0, 100.0}), (std::vector<double>{10, 15, 20}));
}

// The chunked, four-table histogram against plain counting; one value that is not a whole
// level 0..255, wherever it sits (first chunk, a later chunk, the tail), refuses the lot.
TEST(Stats, LevelHistogramCountsWholeLevelsAndRefusesAnythingElse) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> level(0, 255);
  for (const size_t n : {size_t(0), size_t(3), size_t(512), size_t(1000), size_t(5003)}) {
    std::vector<float> v(n);
    for (float& x : v) x = float(level(rng));
    if (n) v[0] = -0.f;  // reads as level 0
    detail::LevelHistogram want{};
    for (float x : v) ++want[size_t(int(x))];
    const auto got = detail::level_histogram(v);
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_EQ(*got, want) << n;
    if (n < 512) continue;
    for (const float bad : {-1.f, 255.5f, 256.f, 0.25f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), 3e9f}) {
      for (const size_t at : {size_t(0), size_t(511), size_t(513), n - 1}) {
        if (at >= n) continue;
        std::vector<float> w = v;
        w[at] = bad;
        EXPECT_FALSE(detail::level_histogram(w).has_value()) << bad << " at " << at;
      }
    }
  }
}

TEST(Stats, MedianOfEvenCountIsMeanOfMiddlePair) {
  EXPECT_DOUBLE_EQ(median({7, 1, 3, 5}), 4.0);
  EXPECT_DOUBLE_EQ(median({127, 128}), 127.5);
  EXPECT_DOUBLE_EQ(median({9, 1, 5}), 5.0);
}

TEST(Stats, RoundingSendsHalvesToEven) {
  const std::pair<double, long long> cases[] = {{0.5, 0},     {1.5, 2},     {2.5, 2},
                                                {127.5, 128}, {126.5, 126}, {-0.5, 0},
                                                {-1.5, -2},   {2.4999, 2},  {2.5001, 3}};
  for (auto [v, want] : cases) EXPECT_EQ(round_half_even(v), want) << v;
  // Beyond the range the result saturates instead of being undefined.
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  const std::pair<double, long long> extremes[] = {
      {1e308, kMax},     {-1e308, kMin}, {HUGE_VAL, kMax}, {-HUGE_VAL, kMin},
      {std::nan(""), 0}, {9.3e18, kMax}, {-9.3e18, kMin},  {4.5e15, 4500000000000000}};
  for (auto [v, want] : extremes) EXPECT_EQ(round_half_even(v), want) << v;
}

TEST(Stats, KernelSizesBecomeOdd) {
  const std::pair<int, int> cases[] = {{-3, 1}, {0, 1}, {1, 1}, {2, 3}, {3, 3}, {4, 5}, {130, 131}};
  for (auto [in, want] : cases) EXPECT_EQ(odd_kernel_size(in), want) << in;
}

}  // namespace
}  // namespace app::text_toolkit
