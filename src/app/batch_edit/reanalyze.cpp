// Measuring a task again once its text is known: slices inside the ink box, the window
// of slices the text belongs to, segments, and the whole-line analysis as fallback.
#include <algorithm>

#include "app/batch_edit/detail/internal.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/char_class.h"

namespace app::batch_edit {

using namespace text_toolkit;

nlohmann::json reanalyze_with_text(nlohmann::json task, std::string_view text,
                                   const ProgressSink& progress) {
  if (!task.is_object()) return task;
  const auto img = detail::open_rgb(string_member(task, "file"));
  if (!img) return task;
  const auto b = rect_from_json(task.value("bbox", nlohmann::json()));
  if (!b) return task;
  const GreyPlane grey = luminance(*img);
  Rect i = rect_from_json(task.value("ink_bbox", nlohmann::json())).value_or(*b);
  const std::pair<int, int> canvas{grey.width, grey.height};
  const Rect probe = _pad_rect(*b, std::max(6, b->height() / 2), canvas);
  const Polarity polarity =
      detect_ink_polarity(image::crop(grey, probe.x0, probe.y0, probe.x1, probe.y1));

  const std::u32string chars = glyph_bank::non_space_chars(text);
  const int n = int(chars.size());
  std::vector<Rect> slices = _split_glyphs_in_box(grey, i, polarity, n);
  if (n >= 3 && int(slices.size()) != n) {
    if (auto line = _tighten_to_text_line(grey, i)) {
      std::vector<Rect> again = _split_glyphs_in_box(grey, *line, polarity, n);
      if (std::abs(int(again.size()) - n) < std::abs(int(slices.size()) - n)) {
        slices = std::move(again);
        i = *line;
      }
    }
  }

  std::vector<std::vector<Rect>> windows;
  if (n > 0 && int(slices.size()) >= n) {
    for (size_t s = 0; s + size_t(n) <= slices.size(); ++s) {
      windows.emplace_back(slices.begin() + long(s), slices.begin() + long(s) + n);
    }
  }
  const auto pairs = _align_glyphs(text, slices, i);
  if (pairs) {
    std::vector<Rect> merged;
    for (const auto& p : *pairs) merged.push_back(p.second);
    windows.push_back(std::move(merged));
  }
  const nlohmann::json line_glyphs = pairs ? detail::glyphs_json(*pairs) : nlohmann::json::array();

  nlohmann::json segments =
      n > 0 ? detail::pick_segments(grey, *img, text, windows, polarity, progress)
            : nlohmann::json::array();
  if (!segments.empty()) {
    const nlohmann::json* longest = &segments[0];
    for (const auto& s : segments) {
      if (utf8_to_u32(s["text"].get<std::string>()).size() >
          utf8_to_u32((*longest)["text"].get<std::string>()).size()) {
        longest = &s;
      }
    }
    for (const char* k : {"fonts", "size", "ink", "confidence"}) task[k] = (*longest)[k];
    task["segments"] = std::move(segments);
    task["glyphs"] = line_glyphs;
    task["ink_bbox"] = rect_json(i);
    task["polarity"] = polarity_name(polarity);
    task["note"] = "";
  } else {
    // A block much taller than one line of the text (lines merged over a photo) is
    // measured on its densest text line instead.
    Rect line_box = *b;
    if (n > 0 && b->height() > std::max(64, 3 * b->width() / n)) {
      if (auto t = _tighten_to_text_line(grey, *b)) line_box = *t;
    }
    TextBlock block{line_box, slices};
    const nlohmann::json a = analyze_block(grey, *img, block, text, progress);
    task.erase("segments");
    task["glyphs"] = line_glyphs;
    for (const char* k : {"fonts", "size", "ink", "polarity", "ink_bbox", "confidence", "note"}) {
      task[k] = a[k];
    }
  }
  const auto manual = task.find("font_manual");
  if (manual != task.end() && manual->is_object()) task = apply_font_pick(task, *manual);
  return task;
}

}  // namespace app::batch_edit
