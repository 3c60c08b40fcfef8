#include "app/psd_template/template_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "app/bridge/contract.h"
#include "app/common/clock.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/ids.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/platform/paths.h"
#include "app/xlsx_reader/xlsx_reader.h"

namespace app::psd_template {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSource = "source.psd";
constexpr const char* kMeta = "meta.json";
constexpr const char* kSlotConfig = "slot-config.json";
// Imports are copied into ".import-{id}" and renamed into place when complete; a
// staging folder this old was left by a process that died while importing.
constexpr auto kStaleStaging = std::chrono::hours(24);

bool has_psd_extension(const fs::path& p) {
  return to_lower_ascii(p.extension().string()) == ".psd";
}

std::string gib_one_decimal(unsigned long long bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1073741824.0);
  return buf;
}

void remove_stale_staging(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(".import-")) continue;
    std::error_code tec;
    const auto mtime = fs::last_write_time(it->path(), tec);
    if (!tec && fs::file_time_type::clock::now() - mtime > kStaleStaging)
      fs::remove_all(it->path(), tec);
  }
}

// ps_id as a whole number: integers, integral floats and decimal texts.
long long whole_number(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e18)
      return static_cast<long long>(d);
  }
  long long out = 0;
  if (v.is_string() && parse_int(v.get<std::string>(), out)) return out;
  throw AppError(ErrorCode::kInvalidInput, "图层 ps_id 不是整数：" + json_text(v));
}

bool ps_id_missing(const json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
         (v.is_string() && trim(v.get<std::string>()).empty());
}

}  // namespace

void check_template_id(std::string_view id) {
  // A NUL would end the name at the system call ("..\0x" reaches the folder above).
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos || id.find('\0') != std::string_view::npos)
    throw AppError(ErrorCode::kInvalidInput, "模板 ID 不合法");
}

json normalize_variables(const json& variables) {
  json out = json::array();
  if (!variables.is_array()) return out;
  int n = 0;
  for (const json& item : variables) {
    ++n;
    if (!item.is_object()) continue;
    const json ps = item.value("ps_id", json());
    if (ps_id_missing(ps)) continue;
    const long long ps_id = whole_number(ps);
    if (ps_id == 0) continue;
    std::string id = trim(json_text(item.value("id", json())));
    if (id.empty()) id = "var-" + std::to_string(n);
    out.push_back({{"id", id},
                   {"ps_id", ps_id},
                   {"type", json_text(item.value("type", json())) == "image" ? "image" : "text"},
                   {"label", json_text(item.value("label", json()))},
                   {"excel_field_key", trim(json_text(item.value("excel_field_key", json())))}});
  }
  return out;
}

json normalize_field_definitions(const json& defs) {
  json out = json::array();
  if (!defs.is_array()) return out;
  for (const json& item : defs) {
    if (!item.is_object()) continue;
    const std::string key = trim(json_text(item.value("key", json())));
    if (key.empty()) continue;
    std::string name = trim(json_text(item.value("name", json())));
    std::string type = trim(json_text(item.value("type", json())));
    out.push_back({{"key", key},
                   {"name", name.empty() ? key : name},
                   {"type", type.empty() ? "text" : type}});
  }
  return out;
}

TemplateStore::TemplateStore(fs::path app_data_dir)
    : root_(std::move(app_data_dir) / "psd-templates") {}

fs::path TemplateStore::folder(const std::string& id) const {
  check_template_id(id);
  return root_ / platform::path_from_utf8(id);
}

namespace {
// A folder of the store, not a link planted there: a link could make the store serve
// and overwrite files anywhere.
bool is_real_folder(const fs::path& dir) {
  std::error_code ec;
  return fs::symlink_status(dir, ec).type() == fs::file_type::directory;
}
}  // namespace

json TemplateStore::read_record(const fs::path& dir) const {
  if (!is_real_folder(dir)) return nullptr;
  try {
    json meta = parse_json(read_file_bytes(dir / kMeta));
    if (!meta.is_object()) return nullptr;
    const json id = meta.value("template_id", json());
    if (!id.is_string() || id.get<std::string>().empty()) return nullptr;
    return meta;
  } catch (const std::exception&) {
    return nullptr;
  }
}

json TemplateStore::list_templates() const {
  json out = json::array();
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (it->symlink_status(dec).type() != fs::file_type::directory) continue;
    // An import still being copied, or cut off before its rename, is not a template yet.
    if (it->path().filename().string().starts_with(".import-")) continue;
    json record = read_record(it->path());
    if (record.is_null()) continue;
    std::error_code size_ec, config_ec;
    const auto size = fs::file_size(it->path() / kSource, size_ec);
    record["has_config"] = fs::exists(it->path() / kSlotConfig, config_ec);
    record["file_size"] = size_ec ? 0 : size;
    out.push_back(std::move(record));
  }
  auto created = [](const json& r) {
    const json v = r.value("created_at", json());
    return v.is_number() ? v.get<double>() : 0.0;
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const json& a, const json& b) { return created(a) > created(b); });
  return out;
}

json TemplateStore::create_template(const std::string& source_path, const std::string& name) {
  const fs::path source = platform::path_from_utf8(source_path);
  std::error_code ec;
  // Opened once, as a regular file only (a FIFO or device under a .psd name is refused
  // without blocking), and copied from that same descriptor.
  OpenedFile opened;
  try {
    opened = open_file_for_reading(source, std::numeric_limits<uint64_t>::max());
  } catch (const FileReadError& e) {
    if (e.code().value() == ENOENT)
      throw AppError(ErrorCode::kInvalidInput, "模板文件不存在：" + source_path);
    throw AppError(ErrorCode::kInvalidInput, "模板文件不可用：" + e.text());
  }
  if (!has_psd_extension(source)) throw AppError(ErrorCode::kInvalidInput, "模板必须是 .psd 文件");
  if (opened.size > MAX_TEMPLATE_BYTES)
    throw AppError(ErrorCode::kInvalidInput, "模板超过 2GB（" + gib_one_decimal(opened.size) +
                                                 "GB）。请在 Photoshop 里把模板精简后再导入");
  std::string display = trim(name);
  if (display.empty()) display = source.stem().string();

  fs::create_directories(root_, ec);
  remove_stale_staging(root_);
  std::string id;
  do {
    id = random_hex(12);
  } while (fs::exists(root_ / platform::path_from_utf8(id), ec));
  const fs::path staging = root_ / platform::path_from_utf8(".import-" + id);
  json record = {{"template_id", id},
                 {"name", display},
                 {"source_name", source.filename().string()},
                 {"created_at", now_seconds()}};
  try {
    fs::create_directories(staging);
    copy_opened_file(opened, source, staging / kSource, MAX_TEMPLATE_BYTES);
  } catch (const FileReadError& e) {
    fs::remove_all(staging, ec);
    throw AppError(ErrorCode::kInvalidInput, "模板拷贝失败：" + e.text());
  } catch (const std::exception& e) {
    fs::remove_all(staging, ec);
    throw AppError(ErrorCode::kInvalidInput, std::string("模板拷贝失败：") + e.what());
  }
  try {
    atomic_write_text(staging / kMeta, dump_json_pretty(record));
    fs::rename(staging, root_ / platform::path_from_utf8(id));

  } catch (const std::exception& e) {
    fs::remove_all(staging, ec);
    throw AppError(ErrorCode::kInternal, std::string("模板保存失败：") + e.what());
  }
  return record;
}

json TemplateStore::get_template(const std::string& id) const {
  json record = read_record(folder(id));
  if (record.is_null()) throw AppError(ErrorCode::kNotFound, "模板不存在或已损坏：" + id);
  return record;
}

fs::path TemplateStore::template_source_path(const std::string& id) const {
  return folder(id) / kSource;
}

void TemplateStore::delete_template(const std::string& id) {
  const fs::path dir = folder(id);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

json TemplateStore::save_slot_config(const std::string& id, const json& variables,
                                     const json& field_definitions) {
  const fs::path dir = folder(id);
  if (read_record(dir).is_null()) throw AppError(ErrorCode::kInvalidInput, "模板不存在：" + id);
  json config = {{"version", 1},
                 {"template_id", id},
                 {"variables", normalize_variables(variables)},
                 {"field_definitions", normalize_field_definitions(field_definitions)}};
  atomic_write_text(dir / kSlotConfig, dump_json_pretty(config));
  return config;
}

json TemplateStore::load_slot_config(const std::string& id) const {
  const fs::path dir = folder(id);
  try {
    json config =
        is_real_folder(dir) ? parse_json(read_file_bytes(dir / kSlotConfig)) : json(nullptr);
    if (config.is_object()) return config;
  } catch (const std::exception&) {
  }
  return {{"version", 1},
          {"template_id", id},
          {"variables", json::array()},
          {"field_definitions", json::array()}};
}

json TemplateStore::validate_excel_headers(const std::string& id,
                                           const std::string& excel_path) const {
  const json defs = load_slot_config(id).value("field_definitions", json::array());
  if (!defs.is_array() || defs.empty())
    throw AppError(ErrorCode::kInvalidInput, "模板还没有绑定配置，请先完成图层绑定");
  return xlsx::check_headers(xlsx::read_workbook(platform::path_from_utf8(excel_path)), defs);
}

}  // namespace app::psd_template
