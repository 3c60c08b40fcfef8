// Text-block detection without a recognition model: ink coverage, connected
// components, row clustering and shape tests find the horizontal runs of glyphs in a
// grey plane, with a second pass over the areas whose ground is the opposite of the
// main one (light text on dark cards and buttons). Pure and thread-safe; failure is an
// empty list.
#pragma once

#include <optional>
#include <vector>

#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/types.h"

namespace app::text_toolkit {

// One line of glyphs. `bbox` is the union of its components after a 5 x 5 dilation,
// about 2 pixels outside the ink; each glyph spans the block's full height.
struct TextBlock {
  Rect bbox;
  std::vector<Rect> glyphs;  // left to right
  int glyph_count() const { return int(glyphs.size()); }
};

struct DetectOptions {
  int min_height = 8;
  int row_gap = 6;
  int max_blocks = 80;
  bool second_pass = true;
};

// Text blocks of `rect` (whole plane when none), sorted by (top, left) of bbox, at most
// max(1, max_blocks) of them.
std::vector<TextBlock> detect_text_blocks(const GreyPlane& grey,
                                          std::optional<Rect> rect = std::nullopt,
                                          const DetectOptions& options = {});

// Median box height of the top_k components with the largest box area; 0 for none.
double stroke_scale(const std::vector<Component>& components, int top_k = 12);

}  // namespace app::text_toolkit
