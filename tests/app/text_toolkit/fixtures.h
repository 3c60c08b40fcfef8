// Product-image-like cards drawn with real fonts for the text toolkit tests.
#pragma once

#include <array>
#include <string>

#include "app/text_toolkit/rendering.h"
#include "app/text_toolkit/types.h"

namespace app::text_toolkit::testing {

inline const std::string kLatinFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const std::string kLatinBoldFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
inline const std::string kCjkFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
inline const std::string kCjkBoldFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";

using Colour = std::array<float, 3>;

// A plane filled with one colour.
ColorPlane card(int w, int h, Colour ground);
// Fills a rectangle whose corners are rounded with `radius` (height / 2 makes a capsule).
void fill_rect(ColorPlane& plane, const Rect& r, Colour colour, double radius = 0);
// Vertical gradient from `top` to `bottom` over the whole plane.
ColorPlane vertical_gradient(int w, int h, Colour top, Colour bottom);

// Draws `text` with its ink's top-left at (x, y) and returns the ink box (pixels whose
// coverage exceeds 0.35), in plane coordinates.
Rect draw_text(ColorPlane& plane, const std::string& text, const std::string& font, double size,
               Colour ink, int x, int y);

GreyPlane grey_of(const ColorPlane& plane);

}  // namespace app::text_toolkit::testing
