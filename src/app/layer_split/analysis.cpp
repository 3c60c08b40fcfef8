// Layer-split analysis: one image sent whole to the gateway's vision service, answered
// with planned layers (boxes checked and clamped, previews cut) or a style card.
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>

#include "app/account/api_request.h"
#include "app/common/base64.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/log.h"
#include "app/common/text.h"
#include "app/common/utf8.h"
#include "app/gateway/gateway.h"
#include "app/generation/image_client.h"
#include "app/generation/pipeline.h"
#include "app/image/image.h"
#include "app/layer_split/detail/json_values.h"
#include "app/layer_split/layer_split.h"
#include "app/pages/style_prompt.h"
#include "app/platform/paths.h"

namespace app::layer_split {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kStyleRequestText =
    "只返回一个覆盖整张图片的图层规划，不要返回普通语义图层。id 必须是 style，name 必须是 "
    "整体视觉风格，type 必须是 element，bbox 覆盖全图。description 必须严格使用以下 8 "
    "个固定标签，每项只写 8-24 "
    "个字的专业短关键词，用中文分号分隔：风格、配色、材质、光影、构图、字体、图形、氛围。"
    "不要写成长句或自然段；排除具体文案、图片尺寸、人物身份、商品、Logo、日期和数量。"
    "generation_prompt 留空。";
constexpr const char* kNoStyleText = "辅助视觉模型未返回风格描述，请换一张参考图重试";
constexpr int kPreviewSide = 112;
const char* const kNestedKeys[] = {"data", "result", "response", "output", "meta", "metadata"};

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
  return std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A JSON scalar as text (numbers as written), empty for null and containers.
std::string scalar_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  return {};
}

const auto whole = detail::rounded_value;

bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

// The planned type from the answer's type and the layer name.
std::string layer_type(const std::string& raw_type, const std::string& name) {
  const std::string t = to_lower_ascii(trim(raw_type));
  if (t == "bg" || t == "backdrop" || t == "background" || contains(name, "背景")) return "bg";
  if (t == "copy" || t == "text" || t == "title" || t == "typography" || contains(name, "文字") ||
      contains(name, "文案") || contains(name, "标题")) {
    return "text";
  }
  if (t == "model" || t == "person" || t == "product" || t == "subject" || contains(name, "产品") ||
      contains(name, "主体") || contains(name, "人物") || contains(name, "商品")) {
    return "product";
  }
  return "element";
}

struct Session {
  std::string purpose;  // as logged: "layer" when empty
  bool style = false;
  std::vector<std::string> bases;  // direct, then gateway
  providers::HeaderList headers;
  Clock::time_point started = Clock::now();
  json log = json::array();
  std::string last_error;

  // One call; the answer, or nothing after a failure (logged).
  std::optional<json> call(const json& payload, const std::string& base, const std::string& stage,
                           const std::string& reason) {
    const long long number = static_cast<long long>(log.size()) + 1;
    std::string head = "[layer-split] request purpose=" + purpose + " stage=" + stage +
                       " attempt=" + std::to_string(number) + " base=" + base;
    if (!reason.empty()) head += " retry=" + reason;
    log_line(head);
    const auto start = Clock::now();
    const std::string line_start = "[layer-split] response purpose=" + purpose + " stage=" + stage +
                                   " attempt=" + std::to_string(number) + " base=" + base;
    json entry = {{"attempt", number}, {"stage", stage}, {"base", base}, {"retryReason", reason}};
    try {
      account::ApiCall request;
      request.method = "POST";
      request.url = base + gateway::PATH_LAYER_ANALYZE;
      request.body = payload;
      request.headers = headers;
      request.timeout_seconds = LAYER_SPLIT_ANALYZE_TIMEOUT_SECONDS;
      json answer = account::api_request(request);
      const long long elapsed = ms_since(start);
      const std::string route = _analysis_field(answer, {"route", "route_name", "provider_route"});
      const std::string model = _analysis_field(answer, {"model", "model_name", "provider_model"});
      entry["status"] = "success";
      entry["elapsedMs"] = elapsed;
      entry["route"] = route;
      entry["model"] = model;
      log.push_back(entry);
      log_line(line_start + " status=ok elapsed_ms=" + std::to_string(elapsed) +
               " route=" + (route.empty() ? "unknown" : route) +
               " model=" + (model.empty() ? "unknown" : model));
      return answer;
    } catch (const std::exception& e) {
      const long long elapsed = ms_since(start);
      last_error = e.what();
      entry["status"] = "error";
      entry["elapsedMs"] = elapsed;
      entry["error"] = utf8_prefix(last_error, 300);
      log.push_back(entry);
      log_line(line_start + " status=error elapsed_ms=" + std::to_string(elapsed));
      return std::nullopt;
    }
  }

  // The direct base address, then the gateway one when the failure allows it.
  std::optional<json> call_in_order(const json& payload) {
    auto answer = call(payload, bases[0], "analyze", "");
    if (answer) return answer;
    if (style || gateway::_is_retryable_network_error(last_error)) {
      return call(payload, bases[1], "analyze", "");
    }
    return std::nullopt;
  }

  json meta(const json& answer) const {
    bool fallback = false, retry = false;
    for (const auto& e : log) {
      if (e["status"] == "success" && e["base"] == bases[1] && bases[1] != bases[0])
        fallback = true;
      if (e["stage"] != "analyze") retry = true;
    }
    return {{"purpose", purpose},
            {"attempts", log.size()},
            {"fallbackUsed", fallback},
            {"retryUsed", retry},
            {"route", _analysis_field(answer, {"route", "route_name", "provider_route"})},
            {"model", _analysis_field(answer, {"model", "model_name", "provider_model"})},
            {"analysisMode", _analysis_field(answer, {"analysis_mode", "mode"})},
            {"elapsedMs", ms_since(started)},
            {"requestLog", log}};
  }
};

// ---- Style text -----------------------------------------------------------------------

std::string find_style_prompt(const json& node, int depth = 0) {
  if (!node.is_object() || depth > 8) return {};
  for (const char* key : {"style_prompt", "stylePrompt"}) {
    const std::string t = trim(string_member(node, key));
    if (!t.empty()) return t;
  }
  for (const char* key : {"data", "result", "response", "output"}) {
    auto it = node.find(key);
    if (it == node.end()) continue;
    const std::string t = find_style_prompt(*it, depth + 1);
    if (!t.empty()) return t;
  }
  return {};
}

// A text value, or a list's non-empty texts joined with "；".
std::string loose_text(const json& value) {
  if (value.is_string()) return trim(value.get<std::string>());
  if (!value.is_array()) return {};
  std::string out;
  for (const auto& item : value) {
    const std::string t = item.is_string() ? trim(item.get<std::string>()) : std::string();
    if (t.empty()) continue;
    if (!out.empty()) out += "；";
    out += t;
  }
  return out;
}

std::string any_text(const json& node) {
  if (!node.is_object()) return {};
  for (const char* key :
       {"image_description", "description", "summary", "analysis", "text", "content"}) {
    auto it = node.find(key);
    if (it == node.end()) continue;
    const std::string t = loose_text(*it);
    if (!t.empty()) return t;
  }
  return {};
}

std::string style_text(const json& answer) {
  std::string text = find_style_prompt(answer);
  if (!text.empty()) return text;
  const json layers = answer.is_object() ? answer.value("layers", json()) : json();
  if (layers.is_array()) {
    for (const auto& layer : layers) {
      if (!layer.is_object()) continue;
      const std::string joined = to_lower_ascii(scalar_text(layer.value("name", json())) + " " +
                                                scalar_text(layer.value("semantic_role", json())) +
                                                " " + scalar_text(layer.value("type", json())));
      if (!contains(joined, "风格") && !contains(joined, "style")) continue;
      text = trim(string_member(layer, "description"));
      if (text.empty()) text = trim(string_member(layer, "generation_prompt"));
      break;
    }
  }
  if (!text.empty()) return text;
  text = any_text(answer);
  if (!text.empty()) return text;
  for (const char* key : {"data", "result", "response", "output"}) {
    if (!answer.is_object() || !answer.contains(key)) continue;
    text = any_text(answer[key]);
    if (!text.empty()) return text;
  }
  return {};
}

std::string style_card(const std::optional<json>& answer) {
  return answer ? pages::normalize_style_prompt(style_text(*answer)) : std::string();
}

// ---- Planned layers -------------------------------------------------------------------

struct Preview {
  std::optional<image::Image> source;  // decoded once, on the first valid box
  bool failed = false;
  std::string error;
};

std::string save_preview(Preview& preview, const fs::path& image_path, const std::string& id,
                         const json& box) {
  if (!preview.source && !preview.failed) {
    try {
      preview.source = image::to_rgba(image::read_image(image_path));
    } catch (const std::exception& e) {
      preview.failed = true;
      preview.error = e.what();
    }
  }
  if (!preview.source) throw std::runtime_error(preview.error);
  const image::Image& img = *preview.source;
  // The plan's size comes from the header; clamp again to the real pixels.
  const int x = std::clamp<int>(box["x"].get<int>(), 0, img.width - 1);
  const int y = std::clamp<int>(box["y"].get<int>(), 0, img.height - 1);
  const int w = std::clamp<int>(box["width"].get<int>(), 1, img.width - x);
  const int h = std::clamp<int>(box["height"].get<int>(), 1, img.height - y);
  image::Image cut = image::crop(img, x, y, x + w, y + h);
  const double scale = std::min({1.0, double(kPreviewSide) / w, double(kPreviewSide) / h});
  if (scale < 1.0) {
    const int tw = std::max(1, static_cast<int>(std::nearbyint(w * scale)));
    const int th = std::max(1, static_cast<int>(std::nearbyint(h * scale)));
    cut = image::resize(cut, std::min(tw, kPreviewSide), std::min(th, kPreviewSide),
                        image::Filter::kLanczos);
  }
  const fs::path dir = layer_reference_dir() / platform::path_from_utf8("预览");
  fs::create_directories(dir);
  const fs::path path = dir / platform::path_from_utf8(image_path.stem().string() + "_" +
                                                       safe_layer_id(id) + "_preview.png");
  atomic_write_text(path, image::encode_png(cut));
  return platform::path_to_utf8(path);
}

json planned_layer(const json& entry, size_t i, int width, int height, Preview& preview,
                   const fs::path& image_path) {
  std::string id = trim(scalar_text(entry.value("id", json())));
  if (id.empty()) id = "layer_" + std::to_string(i);
  std::string name = scalar_text(entry.value("name", json()));
  if (trim(name).empty()) name = "图层 " + std::to_string(i + 1);
  std::string raw_type = scalar_text(entry.value("type", json()));
  if (trim(raw_type).empty()) raw_type = scalar_text(entry.value("category", json()));
  if (trim(raw_type).empty()) raw_type = "element";
  const std::string type = layer_type(raw_type, name);
  std::string description;
  for (const char* key : {"description", "desc", "analysis"}) {
    description = trim(string_member(entry, key));
    if (!description.empty()) break;
  }

  json bbox = nullptr;
  bool valid = false;
  std::string issue;
  const json raw_box = entry.value("bbox", json());
  if (raw_box.is_object() && width > 0 && height > 0) {
    const auto x = whole(raw_box.value("x", json())), y = whole(raw_box.value("y", json()));
    const auto w = whole(raw_box.value("width", json())),
               h = whole(raw_box.value("height", json()));
    if (x && y && w && h && *w > 0 && *h > 0) {
      const long long cx = std::clamp<long long>(*x, 0, width - 1);
      const long long cy = std::clamp<long long>(*y, 0, height - 1);
      const long long cw = std::clamp<long long>(*w, 1, width - cx);
      const long long ch = std::clamp<long long>(*h, 1, height - cy);
      bbox = {{"x", cx}, {"y", cy}, {"width", cw}, {"height", ch}};
      valid = true;
    }
  }
  if (!valid) {
    issue = "辅助模型未返回完整的区域坐标";
  } else if (type != "bg" &&
             double(bbox["width"].get<long long>()) * bbox["height"].get<long long>() >=
                 0.98 * double(width) * height) {
    bbox = nullptr;
    valid = false;
    issue = "非背景图层被返回为整张图，无法验证真实区域";
  }

  std::string thumbnail;
  if (valid) {
    try {
      thumbnail = save_preview(preview, image_path, id, bbox);
    } catch (const std::exception& e) {
      log_error(std::string("[layer-split] thumbnail skipped for ") + id + ": " + e.what());
    }
  }
  return {{"id", id},
          {"name", name},
          {"type", type},
          {"description", description},
          {"generation_prompt", utf8_prefix(trim(string_member(entry, "generation_prompt")), 1200)},
          {"bbox", bbox},
          {"bbox_valid", valid},
          {"analysis_issue", issue},
          {"thumbnail_path", thumbnail}};
}

}  // namespace

std::string _analysis_field(const json& answer, std::initializer_list<const char*> keys) {
  if (answer.is_array()) {
    for (const auto& item : answer) {
      std::string v = _analysis_field(item, keys);
      if (!v.empty()) return v;
    }
    return {};
  }
  if (!answer.is_object()) return {};
  for (const char* key : keys) {
    const std::string v = trim(string_member(answer, key));
    if (!v.empty()) return v;
  }
  for (const char* nested : kNestedKeys) {
    auto it = answer.find(nested);
    if (it == answer.end()) continue;
    const std::string v = _analysis_field(*it, keys);
    if (!v.empty()) return v;
  }
  return {};
}

json analyze_layers(const json& body, const LayerSplitContext& context) {
  const auto began = Clock::now();
  const std::string token = trim(context.session_token);
  if (token.empty()) throw AppError(ErrorCode::kNotSignedIn, NOT_SIGNED_IN_TEXT);
  const std::string path_text = trim(string_member(body, "image_path"));
  if (path_text.empty()) throw AppError(ErrorCode::kInvalidInput, "请选择待分析的图片");
  const fs::path image_path = expand_home(path_text);
  std::error_code ec;
  if (!fs::is_regular_file(image_path, ec))
    throw AppError(ErrorCode::kInvalidInput, "图片文件不存在");
  const auto size = fs::file_size(image_path, ec);
  if (ec || size > static_cast<uintmax_t>(generation::LAYER_SPLIT_SOURCE_MAX_BYTES)) {
    throw AppError(ErrorCode::kInvalidInput, ec ? "图片文件不存在" : "图片超过 16MB 限制");
  }
  std::string bytes;
  try {
    bytes = read_file_bytes(image_path, generation::LAYER_SPLIT_SOURCE_MAX_BYTES);
  } catch (const std::exception&) {
    throw AppError(ErrorCode::kInvalidInput, "图片文件不存在");
  }

  Session session;
  session.started = began;
  session.purpose = trim(string_member(body, "purpose"));
  session.style = session.purpose == "style";
  if (session.purpose.empty()) session.purpose = "layer";
  session.bases = {direct_base(context), gateway_base(context)};
  try {
    session.headers =
        gateway::build_request_headers(gateway::UNIFIED_ROUTE, token, context.device_id);
  } catch (const std::exception&) {
    session.headers = {{"Authorization", "Bearer " + token}};
  }

  const auto [width, height] = generation::_detect_image_size(image_path);
  json payload = {
      {"image_base64", base64_encode(bytes)},
      {"image_name", image_path.filename().string()},
      {"width", width},
      {"height", height},
      {"prompt", session.style ? std::string(kStyleRequestText)
                               : utf8_prefix(trim(string_member(body, "prompt")), 2000)},
      {"max_layers", session.style ? 1 : 6},
      {"codex_assist", true},
      {"device_id", context.device_id}};
  bytes.clear();

  std::optional<json> answer = session.call_in_order(payload);

  if (session.style) {
    std::string card = style_card(answer);
    if (card.empty()) {
      json fallback = payload;
      fallback["prompt"] = "";
      fallback["max_layers"] = 1;
      fallback["codex_assist"] = false;
      for (const auto& base : session.bases) {
        auto again = session.call(fallback, base, "style-fallback", "empty-note");
        if (!again) continue;
        answer = again;
        card = style_card(again);
        if (!card.empty()) break;
      }
    }
    if (card.empty()) {
      throw AppError(ErrorCode::kUpstream, kNoStyleText,
                     {{"analysisMeta", session.meta(answer.value_or(json()))}});
    }
    json terms = json::array();
    for (const auto& term : pages::split_style_terms(card)) {
      if (terms.size() == 8) break;
      terms.push_back({{"label", term.label}, {"value", term.value}});
    }
    return {{"stylePrompt", utf8_prefix(card, 2000)},
            {"styleTerms", terms},
            {"width", width},
            {"height", height},
            {"locked", true},
            {"analysisMeta", session.meta(*answer)}};
  }

  if (!answer) {
    throw AppError(ErrorCode::kUpstream, "AI 分析服务异常：" + session.last_error,
                   {{"analysisMeta", session.meta(json())}});
  }
  const json raw_layers = answer->is_object() ? answer->value("layers", json()) : json();
  if (!raw_layers.is_array() || raw_layers.empty()) {
    return {{"layers", json::array()},
            {"width", width},
            {"height", height},
            {"message", "未识别到可拆分的图层"},
            {"analysisMeta", session.meta(*answer)}};
  }
  Preview preview;
  json layers = json::array();
  for (size_t i = 0; i < raw_layers.size(); ++i) {
    const json entry = raw_layers[i].is_object() ? raw_layers[i] : json::object();
    layers.push_back(planned_layer(entry, i, width, height, preview, image_path));
  }
  return {
      {"layers", layers},
      {"width", width},
      {"height", height},
      {"image_description", utf8_prefix(trim(string_member(*answer, "image_description")), 2000)},
      {"analysis_mode", _analysis_field(*answer, {"analysis_mode", "mode"})},
      {"analysisMeta", session.meta(*answer)}};
}

}  // namespace app::layer_split
