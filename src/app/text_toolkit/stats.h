// The number rules every operation of the text toolkit shares: percentiles that
// interpolate linearly between order statistics, medians of even counts as the mean
// of the two middle values, rounding halves to the even neighbour, and the odd
// window size of square filters.
#pragma once

#include <initializer_list>
#include <span>
#include <vector>

namespace app::text_toolkit {

// p-th percentile (0..100) at rank p/100 * (n - 1) of the sorted values, linear
// between neighbours. Reorders `values`; 0 for an empty list.
double percentile_inplace(std::vector<float>& values, double p);
double percentile(std::vector<float> values, double p);
// Several percentiles of values left unchanged; the same numbers as percentile(). Grey
// levels (whole numbers 0..255) are counted in a histogram instead of being sorted.
std::vector<double> percentiles(std::span<const float> values, std::initializer_list<double> ps);
// Median: the middle value, or the mean of the two middle values for an even count.
double median_inplace(std::vector<float>& values);
double median(std::vector<float> values);

// Nearest integer, halves to the even neighbour (2.5 -> 2, 3.5 -> 4, -0.5 -> 0); values
// beyond the range of long long saturate, NaN gives 0.
long long round_half_even(double v);

// Window sizes of square filters: below 1 becomes 1, an even n becomes n + 1.
int odd_kernel_size(int size);

}  // namespace app::text_toolkit
