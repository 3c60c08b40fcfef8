// Lines of glyphs drawn one by one at known places, with the segment record the
// measuring stage would make of them, and the pixel comparisons of the edit tests.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/batch_edit/text_edit.h"
#include "cards.h"

namespace batch_edit_test {

using app::batch_edit::Polarity;

// One glyph drawn with its ink bottom on `bottom`; its ink box.
Rect draw_glyph(ColorPlane& p, const std::string& ch, const std::string& font, double size,
                Colour ink, int x, int bottom);

struct Piece {
  std::string ch;
  int x;
  double size = 40;
  std::string font = kLatinBoldFont;
};

struct Line {
  ColorPlane plane;
  nlohmann::json seg;
  std::vector<Rect> boxes;
};

// Pieces drawn on a copy of `ground`; the segment record the measuring stage would make.
Line draw_line(const ColorPlane& ground, const std::vector<Piece>& pieces, Colour ink,
               int bottom = 70);

// Mean absolute difference per channel inside a rectangle.
double mean_diff(const ColorPlane& a, const ColorPlane& b, const Rect& r);
// The same with each pixel compared to its best match within `radius` pixels, both ways:
// a glyph drawn a pixel off its printed place counts as close, a wrong or missing glyph
// does not.
double tolerant_diff(const ColorPlane& a, const ColorPlane& truth, const Rect& r, int radius = 1);
// Pixels outside `inside` that differ between the 8-bit forms of two planes.
long changed_outside(const ColorPlane& before, const ColorPlane& after, const Rect& inside);
// Pixels of a glyph's own ink (coverage above 0.05, edge included) that changed.
long changed_ink(const ColorPlane& before, const ColorPlane& after, const Rect& glyph,
                 Polarity polarity = Polarity::kDark);
// Before / after / truth written side by side into $BATCH_EDIT_DUMP when it is set.
void dump(const std::string& name, const std::vector<const ColorPlane*>& planes);

Rect padded(const Rect& r, int p);

}  // namespace batch_edit_test
