#include "app/providers/registry.h"
#include "app/common/json.h"

#include <cstdlib>
#include <system_error>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/common/utf8.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"

namespace app::providers {
namespace {

std::optional<std::string> text_member(const nlohmann::json& entry, const char* name) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const char* const kRegistryMissing =
    "AI 模型还没配置好：未找到模型注册表（~/.ombrix/models.json）。请在 Ombrix "
    "的模型设置里添加模型后重试。";
const char* const kRepairHint = "请在 Ombrix 的模型设置里重新保存模型，或修正这个文件后重试";
const char* const kNoUsableModel =
    "AI 模型还没配置好：注册表里没有可用的文本模型。请在 Ombrix 的模型设置里检查。";

}  // namespace

std::filesystem::path models_file() {
  if (auto env = platform::env_utf8(MODELS_FILE_ENV); env && !env->empty())
    return expand_home(*env);
  return home_dir() / ".ombrix" / "models.json";
}

void ensure_private_permissions() {
  auto path = models_file();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  platform::restrict_to_owner(path);
}

std::optional<nlohmann::json> read_registry_document() {
  auto path = models_file();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  ensure_private_permissions();
  std::string text;
  try {
    text = read_file_bytes(path);
  } catch (const std::system_error& e) {
    throw AppError(ErrorCode::kInternal,
                   platform::path_to_utf8(path) + " 无法读取：" + system_error_text(e.code()));
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  check_json_limits(text);  // throws JsonLimitError, an AppError
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // json_error_place leaves out the bytes the parser last read (part of an API key?).
    throw AppError(ErrorCode::kInternal, platform::path_to_utf8(path) +
                                             " 已损坏，不是有效的 JSON。" + kRepairHint + "（" +
                                             json_error_place(e) + "）");
  }
}

nlohmann::json load_registry() {
  try {
    auto doc = read_registry_document();
    if (doc && doc->is_array()) return *doc;
  } catch (const AppError&) {
  }
  return nlohmann::json::array();
}

bool is_usable_entry(const nlohmann::json& entry) {
  auto url = text_member(entry, "url");
  return url && !trim(*url).empty();
}

Provider provider_from_entry(const nlohmann::json& entry) {
  Provider p;
  if (auto id = text_member(entry, "id")) {
    p.id = *id;
  } else if (entry.is_object() && entry.contains("id") && entry["id"].is_number()) {
    p.id = entry["id"].dump();
  }
  p.model = p.id;
  auto name = text_member(entry, "name");
  p.display_name = name && !name->empty() ? *name : p.id;
  p.base_url = trim(text_member(entry, "url").value_or(""));
  auto key = trim(text_member(entry, "apiKey").value_or(""));
  if (!key.empty()) p.api_key = key;
  return p;
}

std::optional<Provider> resolve_llm(std::string_view prefer_id) {
  const std::string prefer = trim(prefer_id);
  auto registry = load_registry();
  auto find = [&](std::string_view id) -> const nlohmann::json* {
    for (const auto& entry : registry) {
      if (!is_usable_entry(entry)) continue;
      auto entry_id = text_member(entry, "id");
      if (entry_id && *entry_id == id) return &entry;
    }
    return nullptr;
  };
  if (!prefer.empty()) {
    if (auto* e = find(prefer)) return provider_from_entry(*e);
  }
  for (const char* id : LLM_PREFERRED_IDS) {
    if (auto* e = find(id)) return provider_from_entry(*e);
  }
  for (const auto& entry : registry) {
    if (is_usable_entry(entry)) return provider_from_entry(entry);
  }
  return std::nullopt;
}

std::string resolve_image_model(std::string_view model) {
  std::string given = trim(model);
  if (!given.empty()) return given;
  if (const char* env = std::getenv(IMAGE_MODEL_ENV)) {
    std::string value = trim(env);
    if (!value.empty()) return value;
  }
  return IMAGE_MODEL_DEFAULT;
}

std::optional<std::string> configuration_error(std::string_view kind) {
  if (kind != "llm") return std::nullopt;
  // A file that is there but cannot be read is no missing file: say which it is.
  try {
    read_registry_document();
  } catch (const AppError& e) {
    return "AI 模型还没配置好：模型注册表 " + e.user_text();
  }
  auto registry = load_registry();
  if (registry.empty()) return std::string(kRegistryMissing);
  for (const auto& entry : registry) {
    if (is_usable_entry(entry)) return std::nullopt;
  }
  return std::string(kNoUsableModel);
}

std::string redact_key(std::string_view key) {
  std::string k = trim(key);
  if (k.empty()) return "(未配置)";
  auto chars = app::utf8_length(k);
  if (chars < 16) return "***";
  return app::utf8_prefix(k, 3) + "***" + app::utf8_suffix(k, 4);
}

std::string redact_key(const std::optional<std::string>& key) {
  return key ? redact_key(std::string_view(*key)) : redact_key(std::string_view());
}

}  // namespace app::providers
