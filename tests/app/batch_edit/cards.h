// Product cards for the batch-edit tests, drawn with Debian fonts and written as image
// files: two layouts in several colour schemes, and a line with two text segments.
#pragma once

#include <string>

#include "fixtures.h"

namespace batch_edit_test {

using namespace app::text_toolkit::testing;
using app::text_toolkit::ColorPlane;
using app::text_toolkit::Rect;

struct Scheme {
  Colour ground, ink, accent;
};
inline const Scheme kWarm{{250, 244, 236}, {40, 30, 30}, {220, 40, 40}};
inline const Scheme kCool{{228, 240, 252}, {20, 40, 90}, {30, 120, 220}};

// Layout A: a title at the top, a price capsule below it. Layout B: a large price on the
// left, two short lines at the right. `scale` enlarges the whole card.
ColorPlane layout_a(const Scheme& s, double scale = 1.0);
ColorPlane layout_b(const Scheme& s);

// The image file (PNG, or JPEG for a ".jpg" name) of a plane.
void write_card(const std::string& path, const ColorPlane& plane);

}  // namespace batch_edit_test
