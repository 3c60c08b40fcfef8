// Texts read on this machine by the recognition network, for the tasks that no model
// read: a scan works without a model provider.
#include <map>

#include "app/batch_edit/batch_edit.h"
#include "app/batch_edit/detail/internal.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/text_net/text_net.h"

namespace app::batch_edit {

namespace {

// A price shows a currency sign, 元 or a decimal number; anything else is left unnamed.
std::string guessed_kind(const std::string& text) {
  const bool digits = text.find_first_of("0123456789") != std::string::npos;
  const bool money = text.find("¥") != std::string::npos || text.find("￥") != std::string::npos ||
                     text.find("元") != std::string::npos;
  return kind_label(digits && money ? "price" : "other");
}

}  // namespace

int fill_texts_locally(nlohmann::json& tasks, const ProgressSink& progress) {
  if (!text_net::reader_available()) return 0;
  std::map<std::string, std::vector<nlohmann::json*>> by_file;
  size_t pending = 0;
  for (auto& t : tasks) {
    if (t.is_object() && trim(string_member(t, "original")).empty()) {
      by_file[string_member(t, "file")].push_back(&t);
      ++pending;
    }
  }
  if (pending == 0) return 0;
  detail::report(progress, "本地识别文字 " + std::to_string(pending) + " 处…");
  int read = 0;
  for (const auto& [file, members] : by_file) {
    const auto img = detail::open_rgb(file);  // each image decoded once
    if (!img) continue;
    for (nlohmann::json* t : members) {
      const auto box =
          rect_from_json(t->value("ink_bbox", nlohmann::json()))
              .value_or(rect_from_json(t->value("bbox", nlohmann::json())).value_or(Rect{}));
      const auto reading = text_net::read_line(*img, box);
      if (!reading || reading->text.empty()) continue;
      (*t)["original"] = reading->text;
      (*t)["kind"] = guessed_kind(reading->text);
      (*t)["read_by"] = "local";
      (*t)["read_confidence"] = reading->confidence;
      ++read;
    }
  }
  return read;
}

}  // namespace app::batch_edit
