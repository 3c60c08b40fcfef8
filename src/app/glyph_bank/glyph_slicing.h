// Glyph slicing and alignment: cutting a line's ink into column slices and pairing the
// characters of a known text with them, left to right. The batch text edit measures
// lines with these, and the glyph bank harvests with them. Pure and thread-safe;
// failure is an empty result.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/text_toolkit/types.h"

namespace app::glyph_bank {

using text_toolkit::GreyPlane;
using text_toolkit::Polarity;
using text_toolkit::Rect;

// One character paired with the glyph box it was printed in.
using GlyphPair = std::pair<char32_t, Rect>;

// Every side moved outward by `pad`, clamped to [0, width] x [0, height].
Rect _pad_rect(const Rect& rect, int pad, std::pair<int, int> canvas);

// Drops boxes lying at or beyond 2 pixels inside either side of the ink box (JPEG noise,
// neighbouring scraps); keeps the input when that would drop every box.
std::vector<Rect> _clean_glyphs(const std::vector<Rect>& glyphs,
                                const std::optional<Rect>& ink_box);

// Joins the two boxes with the smallest gap (the first on ties, overlaps included) until
// at most `target` boxes (and at least one) remain.
std::vector<Rect> _merge_until(std::vector<Rect> glyphs, int target);

// The non-space characters of `text` paired in order with the cleaned and merged boxes;
// none without boxes or characters, or with fewer boxes than characters.
std::optional<std::vector<GlyphPair>> _align_glyphs(std::string_view text,
                                                    const std::vector<Rect>& glyphs,
                                                    const std::optional<Rect>& ink_box);

// Glyph boxes inside a known ink box: column runs of its ink coverage at rising
// thresholds (0.25 .. 0.55) until there are `expected` of them (0: one pass at 0.25);
// the pass with the most boxes when none reaches it.
std::vector<Rect> _split_glyphs_in_box(const GreyPlane& grey, const Rect& ink_box,
                                       std::optional<Polarity> polarity, int expected);

// The text's characters without whitespace, as code points.
std::u32string non_space_chars(std::string_view text);
bool is_space(char32_t cp);

}  // namespace app::glyph_bank
