// Ground estimates behind the ink coverage maps, shared by the coverage map, the ink
// colour and text-block detection. Internal to the text toolkit.
#pragma once

#include <optional>

#include "app/image/image.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/detail/histogram.h"
#include "app/text_toolkit/types.h"

namespace app::text_toolkit::detail {

// Running maximum of window k (made odd) along rows then columns, with edge
// replication. Large windows run on a plane reduced by the smallest power of two s
// with k div s <= 41 (every s-th row and column from 0), with window
// odd(max(3, k div s)), and are enlarged back with bilinear resampling.
// With `sum`, every value of the result is added to it (image::OrderedSum).
image::Plane separable_max_filter(const image::Plane& plane, int k,
                                  image::OrderedSum* sum = nullptr);

// Effective reduction and window of separable_max_filter, for tests and tools.
struct MaxFilterPlan {
  int step = 1;
  int window = 1;
};
MaxFilterPlan plan_max_filter(int k);

// Medians of tile x tile blocks of the plane extended by edge replication at the right
// and bottom: a ceil(W / tile) x ceil(H / tile) grid. `levels_known`: the caller knows
// every value is a whole level 0..255 (a faster path with the same result).
image::Plane tile_medians(const image::Plane& plane, int tile, bool levels_known = false);

// Median of 16 x 16 tiles enlarged back to the plane's size with bilinear resampling;
// a plane with fewer than 2 rows or columns is its own background.
image::Plane tiled_median_background(const image::Plane& plane, bool levels_known = false,
                                     image::OrderedSum* sum = nullptr);

// The coverage computation shared by ink_alpha and ink_color: work = crop (dark) or
// 255 - crop (light), span from the 1.5th percentile of work to the mean ground, alpha
// clamp((bg - work) / span, 0, 1), with values below `cut` set to 0. `crop_hist`, when
// given, is the crop's level_histogram (it saves a pass over the crop).
enum class Ground { kTiledMedian, kSeparableMax };
image::Plane coverage_of_crop(const image::Plane& crop, Polarity polarity, Ground ground,
                              const LevelHistogram* crop_hist = nullptr, double cut = 0.0);

// The coverage map of a crop with the polarity it was made for: `polarity`, or the
// crop's own (one histogram serves the polarity and the ink level). `ground` defaults to
// ink_alpha's rule: the tiled median for light ink, the separable maximum for dark.
struct InkCoverage {
  image::Plane alpha;
  Polarity polarity;
  bool levels = false;  // every value of the crop is a whole level 0..255
};
InkCoverage ink_coverage(const image::Plane& crop, std::optional<Polarity> polarity, double cut,
                         std::optional<Ground> ground = std::nullopt);

// Components of the opposite-ground mask with at least `min_pixels` pixels, largest
// first, exactly as connected_components of that pixel mask: the deep ground (16 x 16
// tiles, edge-replicated, whose median is below 150; nothing is deep in a plane under
// 16 pixels) when `main` is dark, everything else when it is light.
std::vector<Component> opposite_ground_components(const image::Plane& plane, Polarity main,
                                                  long long min_pixels, bool levels_known = false);

// connected_components of the non-zero pixels of a one-channel image.
std::vector<Component> components_of_bytes(const image::Image& img, long long min_pixels);

// The mask of coverage above `threshold` dilated with a 5 x 5 square (dilate() with size
// 5) as a one-channel image of 0 and 1; `count` receives the pixels of the undilated mask.
image::Image dilated_ink(const image::Plane& alpha, float threshold, size_t& count);

// The window of the ground estimate for a crop: max(5, odd(max(w, h) div 6)).
int ground_window(int width, int height);

}  // namespace app::text_toolkit::detail
