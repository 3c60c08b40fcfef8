// Reading a written edit back: the changed line of the output is read on the local
// recognition network and compared with the text asked for, so that an edit that drew
// the wrong characters (or none that read) is doubted instead of reported as done.
#include <algorithm>

#include "app/batch_edit/detail/internal.h"
#include "app/batch_edit/text_edit.h"
#include "app/common/text.h"
#include "app/text_net/text_net.h"
#include "app/text_toolkit/types.h"

namespace app::batch_edit::detail {

using text_toolkit::Rect;

namespace {

std::optional<Rect> task_line(const nlohmann::json& task) {
  std::optional<Rect> line = rect_from_json(task.value("ink_bbox", nlohmann::json()));
  if (auto segs = task.find("segments"); segs != task.end() && segs->is_array())
    for (const auto& seg : *segs)
      if (auto r = rect_from_json(seg.value("ink_bbox", nlohmann::json())); r && !r->empty())
        line = line ? text_toolkit::hull(*line, *r) : *r;
  if (!line) line = rect_from_json(task.value("bbox", nlohmann::json()));
  return line;
}

Rect read_back_box(const image::Image& before, const image::Image& after,
                   const nlohmann::json& task, const Rect& window) {
  const auto line = task_line(task);
  if (!line || line->empty()) return {};
  // The line's rows, widened to every column the edit changed in them: a longer text
  // reaches past the old ink, a moved rest of the line too.
  const Rect rows = text_toolkit::clamp_rect({window.x0, line->y0, window.x1, line->y1},
                                             after.width, after.height);
  int x0 = line->x0, x1 = line->x1;
  for (int y = rows.y0; y < rows.y1; ++y) {
    const uint8_t* a = before.row(y);
    const uint8_t* b = after.row(y);
    for (int x = rows.x0; x < rows.x1; ++x) {
      const size_t i = size_t(x) * 3;
      const int d = std::max(
          {std::abs(a[i] - b[i]), std::abs(a[i + 1] - b[i + 1]), std::abs(a[i + 2] - b[i + 2])});
      if (d > 24) x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
    }
  }
  return text_toolkit::clamp_rect({x0, line->y0, x1, line->y1}, after.width, after.height);
}

}  // namespace

std::optional<nlohmann::json> read_back(const image::Image& before, const image::Image& after,
                                        const nlohmann::json& task, const Rect& window) {
  if (!text_net::reader_available()) return std::nullopt;
  const Rect box = read_back_box(before, after, task, window);
  const auto reading = box.empty() ? std::nullopt : text_net::read_line(after, box);
  const std::string wanted = string_member(task, "new");
  const std::string text = reading ? reading->text : std::string();
  return nlohmann::json{{"text", text},
                        {"confidence", reading ? round_to(reading->confidence, 2) : 0.0},
                        {"same", text_net::same_text(text, wanted)}};
}

std::string read_back_review(const std::string& text) {
  return std::string(READ_BACK_REVIEW) + text + "」";
}

}  // namespace app::batch_edit::detail
