// Harvesting the glyph bank of a batch from its measured tasks.
#include <map>

#include "app/batch_edit/detail/internal.h"
#include "app/common/text.h"
#include "app/text_toolkit/bitmap_cv.h"

namespace app::batch_edit {

using namespace text_toolkit;

glyph_bank::GlyphBank build_glyph_bank(const nlohmann::json& tasks, const ProgressSink& progress) {
  glyph_bank::GlyphBank bank;
  if (!tasks.is_array()) return bank;
  std::map<std::string, std::vector<const nlohmann::json*>> by_file;
  for (const auto& t : tasks) {
    if (t.is_object()) by_file[string_member(t, "file")].push_back(&t);
  }
  for (const auto& [file, members] : by_file) {
    const auto img = detail::open_rgb(file);
    if (!img) continue;
    const ColorPlane rgb = to_color_plane(*img);
    const GreyPlane grey = luminance(*img);
    int added = 0;
    for (const nlohmann::json* t : members) {
      const auto polarity = parse_polarity(string_member(*t, "polarity"));
      const std::string id = string_member(*t, "id");
      const auto segs = t->find("segments");
      if (segs != t->end() && segs->is_array() && !segs->empty()) {
        for (size_t k = 0; k < segs->size(); ++k) {
          const auto& seg = (*segs)[k];
          const auto box = rect_from_json(seg.value("ink_bbox", nlohmann::json()));
          const std::string text = string_member(seg, "text");
          if (!box || text.empty()) continue;
          added +=
              bank.harvest(rgb, grey, *box, text, polarity, file, id + "#" + std::to_string(k));
        }
        continue;
      }
      const auto box = rect_from_json(t->value("ink_bbox", nlohmann::json()));
      const std::string text = trim(string_member(*t, "original"));
      if (box && !text.empty())
        added += bank.harvest(rgb, grey, *box, text, polarity, file, id + "#0");
    }
    detail::report(progress,
                   "字形采集 " + detail::base_name(file) + "：" + std::to_string(added) + " 个");
  }
  return bank;
}

}  // namespace app::batch_edit
