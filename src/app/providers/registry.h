// The AI model registry: the JSON file of model entries that the user keeps in the
// Ombrix development environment (never written here), the choice of a text model,
// the default image model, the configuration messages and the redacted key form.
// The file is read from disk on every call; nothing is cached, nothing is shared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::providers {

inline constexpr const char* MODELS_FILE_ENV = "OMBRIX_MODELS_FILE";
inline constexpr const char* IMAGE_MODEL_ENV = "ZELVOR_IMAGE_MODEL";
inline constexpr const char* IMAGE_MODEL_DEFAULT = "gpt-image-2.5-vantor";
inline constexpr const char* LLM_PREFERRED_IDS[] = {"mimo-v2.6-flash", "deepseek-v4-flash-free",
                                                    "deepseek-flash-free"};

// A chosen text model (immutable once made).
struct Provider {
  std::string id;
  std::string display_name;
  std::string base_url;                // trimmed
  std::string model;                   // equal to id
  std::optional<std::string> api_key;  // trimmed; absent when blank
  std::string kind = "llm";
  bool local = false;
};

// The registry path: $OMBRIX_MODELS_FILE when set and not empty ("~" expanded), else
// ~/.ombrix/models.json.
std::filesystem::path models_file();

// The parsed registry document as it is on disk (any JSON value), or nothing when the
// path is not an existing regular file. Restricts the file to its owner first.
// Throws AppError(kInternal) "{path} 无法读取：{why}" or "{path} 已损坏，不是有效的 JSON。
// {what to do}（{where}）" (never quoting the file's bytes). For readers that must tell these cases
// apart; most use load_registry().
std::optional<nlohmann::json> read_registry_document();

// The registry entries: the document when it is an array, else an empty array; every
// problem (missing, unreadable, invalid, not an array) reads as empty.
nlohmann::json load_registry();

// Sets the registry file to mode 600 when it is a regular file; errors are ignored.
void ensure_private_permissions();

// True for an object entry whose "url" is a non-blank text.
bool is_usable_entry(const nlohmann::json& entry);

// The Provider record of one registry entry (entries are not checked for usability).
Provider provider_from_entry(const nlohmann::json& entry);

// The text model to use: the usable entry with id `prefer` (when given), else the first
// usable entry of each LLM_PREFERRED_IDS in order, else the first usable entry, else
// nothing.
std::optional<Provider> resolve_llm(std::string_view prefer = {});

// The image model named in generation requests: `model` when not blank, else
// $ZELVOR_IMAGE_MODEL when set and not blank, else IMAGE_MODEL_DEFAULT; trimmed.
std::string resolve_image_model(std::string_view model = {});

// The user-facing message for an unusable configuration of `kind` ("llm"), or nothing
// when it is usable (or for any other kind).
std::optional<std::string> configuration_error(std::string_view kind);

// The only form in which a key may appear in logs and messages: "(未配置)" for no key,
// the first 3 and last 4 characters around "***" for keys of at least 16 characters,
// "***" for anything shorter (short keys would otherwise be shown almost whole).
std::string redact_key(std::string_view key);
std::string redact_key(const std::optional<std::string>& key);

}  // namespace app::providers
