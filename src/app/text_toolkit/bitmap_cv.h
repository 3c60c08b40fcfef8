// Bitmap primitives of the text toolkit: square dilation of masks, 4-connected
// component labelling, luminance, the ink-polarity decision, the ink coverage map of a
// rectangle (with its tight box and cropped form), the ink colour of a rectangle, and
// the column split of a coverage map into glyphs.
//
// Every function is pure: it returns new arrays and never changes its inputs, and is
// safe to call from several threads at once. Failure is an empty result (a 0 x 0 map,
// none, an empty list), never an exception. Windows and rank filters replicate edge
// pixels. Rectangles are in image coordinates with exclusive ends.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "app/image/image.h"
#include "app/text_toolkit/types.h"

namespace app::text_toolkit {

// Square maximum filter of odd_kernel_size(size), applied max(1, iterations) times.
Mask dilate(const Mask& mask, int size = 3, int iterations = 1);

// Pixels of `plane` strictly above `threshold` (coverage > 0.28 and the like).
Mask threshold_mask(const image::Plane& plane, float threshold);

struct Component {
  int label = 0;  // positive; numbered in raster order of each component's first pixel
  Rect bbox;      // (x_min, y_min, x_max + 1, y_max + 1)
  long long pixels = 0;
  bool operator==(const Component&) const = default;
};

// 4-connected components with at least `min_pixels` pixels, largest first (stable:
// equal counts keep raster order). An empty mask gives an empty list.
std::vector<Component> connected_components(const Mask& mask, long long min_pixels = 1);

struct ComponentMap {
  std::vector<Component> components;
  LabelPlane labels;  // 0 = background and dropped components; labels may have gaps
};
ComponentMap components_with_map(const Mask& mask, long long min_pixels = 1);

// ITU-R 601-2 grey of an 8-bit image (alpha ignored) as floats 0..255.
GreyPlane luminance(const image::Image& img);
GreyPlane luminance(const ColorPlane& plane);  // values rounded to 8 bits first

// "light" when more than half of the crop lies strictly below the middle of its
// 2nd..98th percentile range; "dark" for empty, flat (range < contrast_min) and
// every other crop.
inline constexpr double kPolarityContrastMin = 24.0;
Polarity detect_ink_polarity(const GreyPlane& crop, double contrast_min = kPolarityContrastMin);

// A coverage map with the image position of its top-left corner.
struct PlacedCoverage {
  CoverageMap alpha;
  int ox = 0;
  int oy = 0;
};

// Ink coverage inside `rect` (clamped to the plane; an empty result is a 0 x 0 map at
// the clamped corner). Values below `coverage` become 0. Without a polarity the crop's
// own detect_ink_polarity decides.
PlacedCoverage ink_alpha(const GreyPlane& grey, const Rect& rect, double coverage = 0.1,
                         std::optional<Polarity> polarity = std::nullopt);

// Bounding box (image coordinates) of the ink_alpha pixels above `threshold`.
std::optional<Rect> ink_bbox(const GreyPlane& grey, const Rect& rect, double threshold = 0.35,
                             std::optional<Polarity> polarity = std::nullopt);

// The ink_alpha map cropped to the box of its pixels above `threshold` (values in the
// box kept as computed); none when nothing passes. `rect` must hold ground around the
// ink.
std::optional<CoverageMap> glyph_alpha(const GreyPlane& grey, const Rect& rect,
                                       double threshold = 0.3,
                                       std::optional<Polarity> polarity = std::nullopt);

// Per-channel median (halves to even) of the pixels with strong ink coverage inside
// `rect`, which must lie inside the image; (0, 0, 0) when fewer than 4 pixels qualify.
Rgb ink_color(const image::Image& img, const Rect& rect, double alpha_thr = 0.75,
              std::optional<Polarity> polarity = std::nullopt);
Rgb ink_color(const ColorPlane& plane, const Rect& rect, double alpha_thr = 0.75,
              std::optional<Polarity> polarity = std::nullopt);

// Column runs (start, end exclusive, map-relative) of columns holding a pixel above
// `threshold`; a jump of more than `gap` columns starts a new run.
std::vector<std::pair<int, int>> split_glyph_columns(const CoverageMap& alpha, int gap = 1,
                                                     double threshold = 0.25);

}  // namespace app::text_toolkit
