// Reading the texts of scanned blocks with a vision-language model: crops of the ink
// boxes, 8 per request, and the JSON array the model answers with.
#include <cmath>
#include <map>

#include "app/batch_edit/detail/internal.h"
#include "app/common/base64.h"
#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/providers/chat.h"
#include "app/providers/registry.h"

namespace app::batch_edit {

using namespace text_toolkit;

nlohmann::json choose_vision_entry(const std::optional<std::string>& model_id) {
  std::error_code ec;
  if (!std::filesystem::exists(providers::models_file(), ec)) {
    throw AppError(ErrorCode::kNotFound, "未找到模型注册表 ~/.ombrix/models.json");
  }
  nlohmann::json doc;
  try {
    doc = providers::read_registry_document().value_or(nlohmann::json());
  } catch (const AppError&) {
    doc = nlohmann::json();  // unreadable or invalid: no entries
  }
  const nlohmann::json entries =
      doc.is_array() ? doc
      : doc.is_object() && doc.contains("models") && doc["models"].is_array()
          ? doc["models"]
          : nlohmann::json::array();
  std::vector<const nlohmann::json*> usable;
  for (const auto& e : entries) {
    if (providers::is_usable_entry(e)) usable.push_back(&e);
  }
  auto id_of = [](const nlohmann::json& e) { return string_member(e, "id"); };
  if (model_id) {
    for (const auto* e : usable) {
      if (id_of(*e) == *model_id) return *e;
    }
  }
  for (const char* preferred : providers::LLM_PREFERRED_IDS) {
    for (const auto* e : usable) {
      if (id_of(*e) == preferred) return *e;
    }
  }
  if (usable.empty()) throw AppError(ErrorCode::kUnavailable, "没有可用模型");
  return *usable.front();
}

std::string _vlm_chat(const nlohmann::json& entry, const nlohmann::json& messages, double timeout,
                      int max_tokens) {
  providers::ChatOptions options;
  options.timeout_seconds = timeout;
  options.max_tokens = max_tokens;
  options.temperature = 0.1;
  return providers::chat_complete(providers::chat_endpoint(entry), messages, options);
}

std::string kind_label(std::string_view k) {
  if (k == "price") return "价格";
  if (k == "title") return "标题";
  if (k == "spec") return "规格/机制";
  if (k == "note") return "说明";
  return "其它";
}

namespace detail {

nlohmann::json answer_array(std::string_view answer) {
  const size_t a = answer.find('['), b = answer.rfind(']');
  if (a == std::string_view::npos || b == std::string_view::npos || b < a) return {};
  nlohmann::json arr = parse_json_or_discarded(answer.substr(a, b - a + 1));
  return arr.is_array() ? arr : nlohmann::json();
}

std::optional<int> answer_index(const nlohmann::json& el) {
  const auto i = el.find("i");
  if (i == el.end()) return std::nullopt;
  long long n = 0;
  if (i->is_number_integer()) {
    n = i->get<long long>();
  } else if (i->is_number_float() && std::isfinite(i->get<double>()) &&
             std::abs(i->get<double>()) < 1e9) {
    n = (long long)i->get<double>();
  } else if (!(i->is_string() && parse_int(trim(i->get<std::string>()), n))) {
    return std::nullopt;
  }
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return int(n);
}

}  // namespace detail

std::vector<VlmReading> parse_vlm_answer(std::string_view answer) {
  std::vector<VlmReading> out;
  for (const auto& el : detail::answer_array(answer)) {
    if (!el.is_object()) continue;
    const auto n = detail::answer_index(el);
    if (!n) continue;
    const auto t = el.find("text");
    std::string text = t == el.end() || t->is_null() ? ""
                       : t->is_string()              ? t->get<std::string>()
                                                     : t->dump();
    const auto k = el.find("kind");
    const std::string kind = k != el.end() && k->is_string() ? k->get<std::string>() : "";
    out.push_back(VlmReading{*n, trim(text), kind_label(kind)});
  }
  return out;
}

namespace {

// "data:image/png;base64,..." of the ink box padded by 4, enlarged 3 times (Lanczos) and
// never wider than 900 pixels.
std::optional<std::string> crop_data_url(const image::Image& img, const nlohmann::json& task) {
  const auto box = rect_from_json(task.value("ink_bbox", nlohmann::json()));
  if (!box) return std::nullopt;
  const Rect r = _pad_rect(*box, 4, {img.width, img.height});
  if (r.empty()) return std::nullopt;
  image::Image crop = image::crop(img, r.x0, r.y0, r.x1, r.y1);
  crop = image::resize(crop, crop.width * 3, crop.height * 3, image::Filter::kLanczos);
  if (crop.width > 900) {
    const int h = std::max(1, int((long long)crop.height * 900 / crop.width));
    crop = image::resize(crop, 900, h, image::Filter::kLanczos);
  }
  return "data:image/png;base64," + app::base64_encode(image::encode_png(crop));
}

}  // namespace

void fill_texts_with_vlm(nlohmann::json& tasks, const std::optional<std::string>& model_id,
                         const ProgressSink& progress) {
  const nlohmann::json entry = choose_vision_entry(model_id);
  std::vector<nlohmann::json*> pending;
  for (auto& t : tasks) {
    if (t.is_object() && trim(string_member(t, "original")).empty()) pending.push_back(&t);
  }
  if (pending.empty()) return;

  // Each image is decoded once: all crops of a file are cut while it is open.
  std::map<std::string, std::vector<size_t>> by_file;
  for (size_t i = 0; i < pending.size(); ++i)
    by_file[string_member(*pending[i], "file")].push_back(i);
  std::vector<std::optional<std::string>> urls(pending.size());
  for (const auto& [file, members] : by_file) {
    const auto img = detail::open_rgb(file);
    if (!img) continue;
    for (size_t i : members) urls[i] = crop_data_url(*img, *pending[i]);
  }

  const size_t n = pending.size();
  for (size_t start = 0; start < n; start += VLM_BATCH) {
    const size_t end = std::min(n, start + VLM_BATCH);
    detail::report(progress, "视觉识别文字 " + std::to_string(start + 1) + "-" +
                                 std::to_string(end) + "/" + std::to_string(n) + "…");
    nlohmann::json parts = nlohmann::json::array();
    for (size_t i = start; i < end; ++i) {
      if (!urls[i]) continue;  // unreadable image: the model is not asked about it
      parts.push_back({{"type", "text"}, {"text", "#" + std::to_string(i - start + 1)}});
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", *urls[i]}}}});
    }
    parts.push_back({{"type", "text"},
                     {"text", "按 #序号 顺序输出 JSON 数组，包含全部 " +
                                  std::to_string(end - start) + " 项。"}});
    const nlohmann::json messages = nlohmann::json::array(
        {{{"role", "system"}, {"content", VLM_PROMPT}}, {{"role", "user"}, {"content", parts}}});
    std::string answer;
    try {
      answer = _vlm_chat(entry, messages);
    } catch (const AppError& e) {
      detail::report(progress, "视觉识别中断：" + e.user_text());
      return;
    } catch (const std::exception& e) {
      detail::report(progress, std::string("视觉识别中断：") + e.what());
      return;
    }
    for (const VlmReading& r : parse_vlm_answer(answer)) {
      if (r.i < 1 || size_t(r.i) > end - start) continue;
      nlohmann::json& t = *pending[start + size_t(r.i) - 1];
      t["original"] = r.text;
      t["kind"] = r.kind;
    }
  }
}

}  // namespace app::batch_edit
