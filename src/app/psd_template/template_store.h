// The PSD template store: one folder per template under "psd-templates" in the
// application-data directory, holding a byte copy of the imported PSD
// ("source.psd"), its record ("meta.json") and its layer bindings
// ("slot-config.json"). Every failure is an AppError with the user's text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::psd_template {

// Largest PSD accepted for import (exactly 2 GiB passes).
inline constexpr unsigned long long MAX_TEMPLATE_BYTES = 2147483648ull;

// Refuses an id that is not a plain folder name (empty, ".", "..", a slash or a
// backslash) with "模板 ID 不合法" (kInvalidInput).
void check_template_id(std::string_view template_id);

// The bindings' normal forms. Variables: items without a ps_id (missing, null, 0,
// empty) are skipped; ps_id becomes a whole number (a value that is not one throws
// kInvalidInput); type is "image" or else "text"; id is the given one or "var-{n}"
// with n the item's position from 1; label as text; excel_field_key trimmed. Field
// definitions: key and name trimmed (name defaults to key), type defaults to "text",
// items with an empty key dropped.
nlohmann::json normalize_variables(const nlohmann::json& variables);
nlohmann::json normalize_field_definitions(const nlohmann::json& field_definitions);

class TemplateStore {
 public:
  // The store lives in `app_data_dir`/psd-templates (created when first written).
  explicit TemplateStore(std::filesystem::path app_data_dir);

  const std::filesystem::path& root() const { return root_; }

  // Every template, newest first, each with "has_config" and "file_size".
  nlohmann::json list_templates() const;
  // Imports a PSD; never leaves a half-made template folder behind.
  nlohmann::json create_template(const std::string& source_path, const std::string& name);
  // The record; kNotFound "模板不存在或已损坏：{id}" when the folder does not count.
  nlohmann::json get_template(const std::string& template_id) const;
  std::filesystem::path template_source_path(const std::string& template_id) const;
  // Removes the folder with everything in it; errors and a missing folder are ignored.
  void delete_template(const std::string& template_id);
  // Overwrites the bindings (normalised as above); "模板不存在：{id}" when the template
  // does not count. Returns what was stored.
  nlohmann::json save_slot_config(const std::string& template_id, const nlohmann::json& variables,
                                  const nlohmann::json& field_definitions);
  // The stored bindings as they are, or the empty ones when missing or unreadable.
  nlohmann::json load_slot_config(const std::string& template_id) const;
  // "模板还没有绑定配置，请先完成图层绑定" without field definitions; else the
  // spreadsheet's header check ({"missing", "matched", "row_count", "truncated"}).
  nlohmann::json validate_excel_headers(const std::string& template_id,
                                        const std::string& excel_path) const;

 private:
  std::filesystem::path folder(const std::string& template_id) const;
  // The record of a folder that counts as a template, or null.
  nlohmann::json read_record(const std::filesystem::path& folder) const;

  std::filesystem::path root_;
};

}  // namespace app::psd_template
