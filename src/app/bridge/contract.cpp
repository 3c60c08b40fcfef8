#include "app/bridge/contract.h"

#include "app/common/json.h"

namespace app::bridge {

bool result_is_failure(const nlohmann::json& result) {
  if (!result.is_object()) return false;
  auto it = result.find(field::kOk);
  return it != result.end() && it->is_boolean() && !it->get<bool>();
}

std::string result_error_text(const nlohmann::json& result) {
  std::string text = text_member(result, field::kError);
  return text.empty() ? PLUGIN_FAILED_TEXT : text;
}

nlohmann::json result_details(const nlohmann::json& result) {
  return json_member(result, field::kDetails);
}

std::vector<std::string> payload_file_paths(const nlohmann::json& payload) {
  std::vector<std::string> out;
  if (!payload.is_object()) return out;
  auto add = [&](const nlohmann::json& v) {
    std::string text = json_text(v);
    if (!text.empty()) out.push_back(std::move(text));
  };
  if (auto it = payload.find(field::kFilePaths); it != payload.end() && it->is_array())
    for (const auto& v : *it) add(v);
  if (auto it = payload.find(field::kFilePath); it != payload.end()) add(*it);
  if (auto it = payload.find(field::kLayers); it != payload.end() && it->is_array())
    for (const auto& layer : *it)
      if (layer.is_object())
        if (auto f = layer.find(field::kFilePath); f != layer.end()) add(*f);
  return out;
}

nlohmann::json normalize_result(const nlohmann::json& value) {
  bool empty = value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
               (value.is_number() && value == 0) ||
               (value.is_string() && value.get_ref<const std::string&>().empty()) ||
               ((value.is_object() || value.is_array()) && value.empty());
  return empty ? nlohmann::json::object() : value;
}

}  // namespace app::bridge
