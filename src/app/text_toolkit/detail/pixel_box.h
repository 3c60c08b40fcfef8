// The tight box of the pixels that pass a test, shared by the glyph ink boxes, the crop
// of rendered text and the boxes of coverage maps. Internal to the text toolkit.
#pragma once

#include <algorithm>
#include <optional>

#include "app/text_toolkit/types.h"

namespace app::text_toolkit::detail {

// Box (exclusive ends) of the pixels (x, y) of `within` for which `passes(x, y)` holds;
// none when no pixel does. `within` must lie inside the array `passes` reads.
template <typename Passes>
std::optional<Rect> pixel_box(const Rect& within, Passes passes) {
  Rect box{within.x1, within.y1, within.x0 - 1, within.y0 - 1};
  bool any = false;
  for (int y = within.y0; y < within.y1; ++y) {
    for (int x = within.x0; x < within.x1; ++x) {
      if (passes(x, y)) {
        any = true;
        box.x0 = std::min(box.x0, x);
        box.y0 = std::min(box.y0, y);
        box.x1 = std::max(box.x1, x + 1);
        box.y1 = std::max(box.y1, y + 1);
      }
    }
  }
  if (!any) return std::nullopt;
  return box;
}

}  // namespace app::text_toolkit::detail
