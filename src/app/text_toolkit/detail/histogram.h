// Grey-level histograms behind the percentiles of 8-bit planes. Internal to the text
// toolkit.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "app/text_toolkit/types.h"

namespace app::text_toolkit::detail {

// Counts of the levels 0..255.
using LevelHistogram = std::array<size_t, 256>;

// The histogram of `values` when every one is a whole number from 0 to 255; none
// otherwise (such values take the sorting path of the percentiles).
std::optional<LevelHistogram> level_histogram(std::span<const float> values);

// The percentile p of the n values counted in `h`, exactly as percentile() of them.
double histogram_percentile(const LevelHistogram& h, size_t n, double p);

// detect_ink_polarity of a plane whose values `h` counts (n of them).
Polarity polarity_of_histogram(const LevelHistogram& h, size_t n, double contrast_min);

// The histogram of 255 - v for the values `h` counts.
LevelHistogram inverted(const LevelHistogram& h);

}  // namespace app::text_toolkit::detail
