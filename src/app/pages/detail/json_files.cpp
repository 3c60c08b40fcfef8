#include "app/pages/detail/json_files.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/common/app_data.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/log.h"
#include "app/common/text.h"
#include "app/platform/paths.h"

namespace app::pages::detail {
namespace fs = std::filesystem;
using nlohmann::json;

std::string checked_id(std::string_view text, const char* invalid_text) {
  std::string id = trim(text);
  if (id.empty()) return id;
  bool ok = id != "." && id != ".." && id.size() <= 200 && is_valid_utf8(id);
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') ok = false;
  if (!ok) throw AppError(ErrorCode::kInvalidInput, invalid_text);
  return id;
}

std::string id_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  return {};
}

std::string checked_json_id(const json& value, const char* invalid_text) {
  return checked_id(id_text(value), invalid_text);
}

JsonFile read_json_object(const fs::path& path) {
  JsonFile out;
  std::string bytes;
  try {
    bytes = read_file_bytes(path, kMaxStoreFileBytes);
  } catch (const std::system_error& e) {
    out.status = e.code().value() == ENOENT ? ReadStatus::kMissing : ReadStatus::kUnreadable;
    out.error = e.what();
    return out;
  }
  try {
    if (bytes.find('\0') != std::string::npos)
      throw AppError(ErrorCode::kInvalidInput, "文件含有空字节");
    out.value = parse_json(bytes);
    if (!out.value.is_object()) throw AppError(ErrorCode::kInvalidInput, "文件内容不是 JSON 对象");
    out.status = ReadStatus::kOk;
  } catch (const AppError& e) {
    out.status = ReadStatus::kDamaged;
    out.value = json();
    out.error = e.user_text();
    const fs::path backup = quarantine_corrupt(path);
    log_line("[server] WARN page_file_quarantined file=" + platform::path_to_utf8(path) +
             " backup=" + platform::path_to_utf8(backup) + " error=" + out.error);
  }
  return out;
}

std::vector<NamedFile> read_folder(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() + 5 && name.starts_with(prefix) && name.ends_with(".json") &&
        it->is_regular_file(ec))
      paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<NamedFile> out;
  for (const fs::path& p : paths) {
    JsonFile file = read_json_object(p);
    if (file.status == ReadStatus::kOk) out.push_back({p.stem().string(), std::move(file.value)});
  }
  return out;
}

namespace {
// Bytes the 2-space indented text of `value` adds to its compact form: a line break and
// the indent before each member and before each closing bracket, and a blank after each
// key's colon. Counted first, because indenting a deep value multiplies its size.
uint64_t indent_bytes(const json& value, uint64_t depth) {
  if (!value.is_structured() || value.empty()) return 0;
  uint64_t extra = (1 + 2 * depth) + value.size() * (1 + 2 * (depth + 1));
  if (value.is_object()) extra += value.size();
  for (const json& child : value) extra += indent_bytes(child, depth + 1);
  return extra;
}
}  // namespace

void write_json(const fs::path& path, const json& value) {
  const uint64_t size = dump_json(value).size() + indent_bytes(value, 0);
  if (size > kMaxStoreFileBytes)
    throw AppError(ErrorCode::kInvalidInput,
                   "内容过大：保存的文件最多 16 MiB（本次 " + std::to_string(size) + " 字节）");
  try {
    atomic_write_text(path, dump_json_pretty(value));
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::kInternal, std::string("保存失败：") + e.what());
  }
}

int64_t whole_number(const json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d == d && d > -9.2e18 && d < 9.2e18) return static_cast<int64_t>(d);
  }
  return 0;
}

std::string text_field(const json& object, const char* key) {
  return trim(string_member(object, key));
}

void sort_newest_first(std::vector<json>& summaries) {
  std::stable_sort(summaries.begin(), summaries.end(), [](const json& a, const json& b) {
    return a.value("updatedAt", int64_t(0)) > b.value("updatedAt", int64_t(0));
  });
}

}  // namespace app::pages::detail
