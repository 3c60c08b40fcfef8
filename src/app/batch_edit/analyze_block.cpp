// Measuring one text block: polarity, tight ink box, ink colour, and font candidates
// when its text is known (per glyph when the text pairs with the glyph boxes, else the
// whole line as one string).
#include <algorithm>
#include <set>

#include "app/batch_edit/detail/internal.h"
#include "app/common/text.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/char_class.h"

namespace app::batch_edit {

using namespace text_toolkit;

nlohmann::json analyze_block(const GreyPlane& grey, const image::Image& rgb, const TextBlock& block,
                             std::string_view known_text, const ProgressSink& progress) {
  const std::pair<int, int> canvas{grey.width, grey.height};
  const Rect probe = _pad_rect(block.bbox, 2, canvas);
  const GreyPlane crop = image::crop(grey, probe.x0, probe.y0, probe.x1, probe.y1);
  const Polarity polarity = detect_ink_polarity(crop);
  const Rect ink_box = ink_bbox(grey, probe, 0.35, polarity).value_or(block.bbox);
  const Rgb ink = ink_color(rgb, clamp_rect(ink_box, rgb.width, rgb.height), 0.75, polarity);
  const std::string text = trim(known_text);

  std::vector<font_match::MatchCandidate> candidates;
  bool too_tall = false;
  if (!text.empty()) {
    std::vector<font_match::GlyphSample> samples;
    if (auto pairs = _align_glyphs(text, block.glyphs, ink_box)) {
      for (const auto& [ch, box] : *pairs) {
        if (auto a = glyph_alpha(grey, _pad_rect(box, 3, canvas), 0.3, polarity)) {
          samples.push_back(font_match::GlyphSample{ch, std::move(*a)});
        }
      }
    }
    const ProgressSink& p = progress;
    // String matching compares one line of text with the whole ink box: a box taller
    // than three lines of this text holds more than the line (a merged block over a
    // photo), and matching it would size every font to the box's height.
    const int n = std::max<int>(1, int(glyph_bank::non_space_chars(text).size()));
    const bool one_line = ink_box.height() <= std::max(64, 3 * ink_box.width() / n);
    if (samples.empty() && !one_line) {
      too_tall = true;
    } else if (samples.empty()) {
      // String mode: the text could not be paired with the boxes, or no box held ink.
      if (auto line = glyph_alpha(grey, ink_box, 0.3, polarity)) {
        candidates =
            font_match::match_font_string(text, *line, font_match::ensure_registry(p), 5, p);
      }
    } else {
      std::set<char32_t> distinct;
      for (const auto& s : samples) distinct.insert(s.ch);
      const std::u32string chars(distinct.begin(), distinct.end());
      const font_match::FontIndex index = font_match::ensure_index(chars, p);
      candidates = font_match::match_font(samples, index.registry, index.matrices, 5, p);
    }
  }

  nlohmann::json out = {{"bbox", rect_json(block.bbox)},      {"ink_bbox", rect_json(ink_box)},
                        {"ink", detail::rgb_json(ink)},       {"polarity", polarity_name(polarity)},
                        {"glyph_count", block.glyph_count()}, {"text", text}};
  if (candidates.empty()) {
    out["note"] = too_tall ? MANY_LINES_NOTE : NO_FONT_NOTE;
    out["size"] = ink_box.height() / 0.72;
    out["fonts"] = nlohmann::json::array();
    out["confidence"] = 0.0;
  } else {
    out["note"] = "";
    out["fonts"] = detail::fonts_json(candidates);
    out["size"] = detail::round_to(candidates.front().size, 2);
    out["confidence"] = detail::confidence_of(candidates.front().mse);
  }
  return out;
}

}  // namespace app::batch_edit
