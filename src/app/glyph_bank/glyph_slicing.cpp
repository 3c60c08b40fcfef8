#include "app/glyph_bank/glyph_slicing.h"

#include <algorithm>

#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/char_class.h"

namespace app::glyph_bank {

using namespace text_toolkit;

bool is_space(char32_t cp) { return char_class(cp) == "space"; }

std::u32string non_space_chars(std::string_view text) {
  std::u32string out;
  for (char32_t cp : utf8_to_u32(text)) {
    if (!is_space(cp)) out.push_back(cp);
  }
  return out;
}

Rect _pad_rect(const Rect& rect, int pad, std::pair<int, int> canvas) {
  return clamp_rect(Rect{rect.x0 - pad, rect.y0 - pad, rect.x1 + pad, rect.y1 + pad}, canvas.first,
                    canvas.second);
}

std::vector<Rect> _clean_glyphs(const std::vector<Rect>& glyphs,
                                const std::optional<Rect>& ink_box) {
  if (!ink_box || glyphs.empty()) return glyphs;
  std::vector<Rect> kept;
  for (const Rect& g : glyphs) {
    if (g.x1 <= ink_box->x0 + 2 || g.x0 >= ink_box->x1 - 2) continue;
    kept.push_back(g);
  }
  return kept.empty() ? glyphs : kept;
}

std::vector<Rect> _merge_until(std::vector<Rect> glyphs, int target) {
  while (int(glyphs.size()) > target && glyphs.size() > 1) {
    size_t best = 0;
    for (size_t i = 1; i + 1 < glyphs.size(); ++i) {
      if (glyphs[i + 1].x0 - glyphs[i].x1 < glyphs[best + 1].x0 - glyphs[best].x1) best = i;
    }
    glyphs[best] = hull(glyphs[best], glyphs[best + 1]);
    glyphs.erase(glyphs.begin() + long(best) + 1);
  }
  return glyphs;
}

std::optional<std::vector<GlyphPair>> _align_glyphs(std::string_view text,
                                                    const std::vector<Rect>& glyphs,
                                                    const std::optional<Rect>& ink_box) {
  const std::u32string chars = non_space_chars(text);
  if (glyphs.empty() || chars.empty()) return std::nullopt;
  const std::vector<Rect> boxes = _merge_until(_clean_glyphs(glyphs, ink_box), int(chars.size()));
  if (boxes.size() < chars.size()) return std::nullopt;
  std::vector<GlyphPair> pairs;
  for (size_t i = 0; i < chars.size(); ++i) pairs.emplace_back(chars[i], boxes[i]);
  return pairs;
}

std::vector<Rect> _split_glyphs_in_box(const GreyPlane& grey, const Rect& ink_box,
                                       std::optional<Polarity> polarity, int expected) {
  const Rect probe = _pad_rect(ink_box, 3, {grey.width, grey.height});
  const PlacedCoverage pa = ink_alpha(grey, probe, 0.1, polarity);
  const Rect inside =
      intersect(Rect{pa.ox, pa.oy, pa.ox + pa.alpha.width, pa.oy + pa.alpha.height}, ink_box);
  if (inside.empty()) return {};
  const CoverageMap alpha = image::crop(pa.alpha, inside.x0 - pa.ox, inside.y0 - pa.oy,
                                        inside.x1 - pa.ox, inside.y1 - pa.oy);
  if (alpha.empty()) return {};

  const std::vector<double> thresholds =
      expected > 0 ? std::vector<double>{0.25, 0.35, 0.45, 0.55} : std::vector<double>{0.25};
  std::vector<Rect> most;
  for (double thr : thresholds) {
    std::vector<Rect> boxes;
    for (auto [c0, c1] : split_glyph_columns(alpha, 1, thr)) {
      int top = -1, bottom = -1;
      for (int y = 0; y < alpha.height; ++y) {
        const float* row = alpha.row(y);
        if (std::any_of(row + c0, row + c1, [&](float v) { return v > thr; })) {
          if (top < 0) top = y;
          bottom = y;
        }
      }
      if (top < 0) continue;
      boxes.push_back(
          Rect{inside.x0 + c0, inside.y0 + top, inside.x0 + c1, inside.y0 + bottom + 1});
    }
    if (expected <= 0 || int(boxes.size()) >= expected) return boxes;
    if (boxes.size() > most.size()) most = std::move(boxes);
  }
  return most;
}

}  // namespace app::glyph_bank
