#include "app/pages/page_store.h"
#include "app/common/json.h"

#include <mutex>
#include <set>

#include "app/common/app_data.h"
#include "app/common/clock.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/ids.h"
#include "app/common/log.h"
#include "app/common/text.h"
#include "app/pages/detail/json_files.h"
#include "app/pages/style_prompt.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"

namespace app::pages {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace detail;

namespace {

constexpr const char* kBadStyleId = "风格卡编号无效：不能包含路径分隔符或上级目录";
constexpr const char* kBadProjectId = "项目编号无效：不能包含路径分隔符或上级目录";
constexpr const char* kStateFile = "_state.json";

// Saves and deletes of both stores run one at a time, so the card limit holds and the
// state file follows the last save.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

std::string last_style_card_id(const fs::path& folder) {
  std::string bytes;
  try {
    bytes = read_file_bytes(folder / kStateFile);
  } catch (const std::exception&) {
    return {};
  }
  json state = parse_json_or_discarded(bytes);
  if (!state.is_object()) return {};
  return text_field(state, "lastStyleCardId");
}

void write_state(const fs::path& folder, const std::string& id) {
  write_json(folder / kStateFile, json{{"lastStyleCardId", id}});
}

// The file of a card or project: ids are the user's names, UTF-8 text.
fs::path id_file(const fs::path& folder, const std::string& id) {
  return folder / platform::path_from_utf8(id + ".json");
}

// ".png", ".jpg", ".jpeg" or ".webp" as the source has it (lower-cased), else ".png".
std::string copy_suffix(const fs::path& source) {
  const std::string ext = to_lower_ascii(source.extension().string());
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp" ? ext : ".png";
}

// A copy of this card: "{id}-{n}{suffix}" exactly. Another card whose id merely starts
// with this one ("style-a" and "style-a-2") keeps its copies.
bool is_copy_of(const std::string& name, const std::string& id) {
  if (!name.starts_with(id + "-")) return false;
  std::string rest = name.substr(id.size() + 1);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return false;
  const std::string suffix = rest.substr(digits);
  return suffix == ".png" || suffix == ".jpg" || suffix == ".jpeg" || suffix == ".webp";
}

// Copies bytes and access and modification times to a temporary sibling of `to`, which
// the caller renames into place.
fs::path stage_copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  const fs::path tmp = to.parent_path() / platform::path_from_utf8(to.filename().string() + "." +
                                                                   random_hex(8) + ".tmp");
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
  platform::copy_file_times(from, tmp);
  return tmp;
}

// Every source is staged before any copy is renamed into place, so a card whose
// references are its own copies in a new order never overwrites one it still reads.
json copy_references(const fs::path& folder, const std::string& id, const json& given) {
  const fs::path assets = folder / "assets";
  struct Copy {
    fs::path source, target, staged;
  };
  std::vector<Copy> copies;
  int position = 0;
  if (given.is_array()) {
    for (const json& entry : given) {
      if (position >= MAX_STYLE_REFERENCES) break;
      const std::string text = entry.is_string() ? trim(entry.get<std::string>()) : "";
      if (text.empty()) continue;
      ++position;
      const fs::path source = expand_home(text);
      std::error_code ec;
      if (!fs::is_regular_file(source, ec)) continue;
      Copy c{source,
             assets / platform::path_from_utf8(id + "-" + std::to_string(position) +
                                               copy_suffix(source)),
             {}};
      try {
        if (!fs::equivalent(source, c.target, ec)) c.staged = stage_copy(source, c.target);
      } catch (const std::exception& e) {
        log_line("[server] WARN style_reference_copy_failed file=" +
                 platform::path_to_utf8(source) + " error=" + e.what());
        continue;
      }
      copies.push_back(std::move(c));
    }
  }
  json paths = json::array();
  std::set<std::string> kept;
  for (const Copy& c : copies) {
    std::error_code ec;
    if (!c.staged.empty()) fs::rename(c.staged, c.target, ec);
    if (ec) {
      fs::remove(c.staged, ec);
      log_line("[server] WARN style_reference_copy_failed file=" +
               platform::path_to_utf8(c.source) + " error=" + ec.message());
      continue;
    }
    paths.push_back(platform::path_to_utf8(c.target));
    kept.insert(c.target.filename().string());
  }
  std::error_code ec;
  for (fs::directory_iterator it(assets, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_copy_of(name, id) && !kept.count(name)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
  return paths;
}

json given_terms(const json& card, const std::string& style_prompt) {
  json terms = json::array();
  auto it = card.find("styleTerms");
  if (it != card.end() && it->is_array()) {
    for (const json& t : *it) {
      if (terms.size() >= 8) break;
      if (t.is_object() && t.value("label", json()).is_string() &&
          t.value("value", json()).is_string())
        terms.push_back({{"label", t["label"]}, {"value", t["value"]}});
    }
  }
  if (terms.empty()) {
    for (const StyleTerm& t : split_style_terms(style_prompt)) {
      if (terms.size() >= 8) break;
      terms.push_back({{"label", t.label}, {"value", t.value}});
    }
  }
  return terms;
}

json card_summary(const NamedFile& f) {
  const json& c = f.value;
  std::string id = text_field(c, "id"), name = text_field(c, "name");
  auto list_or_empty = [&](const char* key) {
    auto it = c.find(key);
    return it != c.end() && it->is_array() ? *it : json::array();
  };
  return {{"id", id.empty() ? f.stem : id},
          {"name", name.empty() ? f.stem : name},
          {"stylePrompt", c.value("stylePrompt", json()).is_string() ? c["stylePrompt"] : json("")},
          {"styleTerms", list_or_empty("styleTerms")},
          {"styleReferencePaths", list_or_empty("styleReferencePaths")},
          {"updatedAt", whole_number(c.value("updatedAt", json()))}};
}

const json& mapping_or_body(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_object() ? *it : body;
}

void keep_or_set_created(json& record, int64_t now) {
  auto it = record.find("createdAt");
  if (it == record.end() || it->is_null()) record["createdAt"] = now;
}

}  // namespace

std::string id_text(const json& value) { return detail::id_text(value); }

fs::path style_cards_dir() { return app_data_dir() / "page-style-cards"; }
fs::path page_projects_dir() { return app_data_dir() / "page-projects"; }

json list_style_cards(const fs::path& folder) {
  std::vector<json> summaries;
  for (const NamedFile& f : read_folder(folder, "style-")) summaries.push_back(card_summary(f));
  sort_newest_first(summaries);
  return {{"styles", summaries}, {"lastStyleCardId", last_style_card_id(folder)}};
}

json save_style_card(const fs::path& folder, const json& body) {
  json card = mapping_or_body(body, "style");
  if (!card.is_object()) card = json::object();
  std::string id = checked_json_id(card.value("id", json()), kBadStyleId);
  if (id.empty()) id = "style-" + random_hex(12);
  std::string name = text_field(card, "name");
  if (name.empty()) name = "未命名风格卡";

  std::lock_guard lock(store_mutex());
  const fs::path path = id_file(folder, id);
  std::error_code ec;
  if (!fs::exists(path, ec) && read_folder(folder, "style-").size() >= MAX_STYLE_CARDS)
    throw AppError(ErrorCode::kInvalidInput, "风格卡最多保存 10 个，请先删除不用的风格卡");

  const std::string style_prompt = normalize_style_prompt(text_field(card, "stylePrompt"));
  const int64_t now = now_ms();
  card["id"] = id;
  card["name"] = name;
  card["stylePrompt"] = style_prompt;
  card["styleTerms"] = given_terms(card, style_prompt);
  card["styleReferencePaths"] =
      copy_references(folder, id, card.value("styleReferencePaths", json()));
  card["updatedAt"] = now;
  keep_or_set_created(card, now);
  write_json(path, card);
  write_state(folder, id);
  return {{"id", id}, {"name", name}, {"updatedAt", now}};
}

json use_style_card(const fs::path& folder, const std::string& raw_id) {
  const std::string id = checked_id(raw_id, kBadStyleId);
  if (id.empty()) throw AppError(ErrorCode::kNotFound, "风格卡不存在");
  std::lock_guard lock(store_mutex());
  JsonFile file = read_json_object(id_file(folder, id));
  if (file.status == ReadStatus::kMissing) throw AppError(ErrorCode::kNotFound, "风格卡不存在");
  if (file.status != ReadStatus::kOk)
    throw AppError(ErrorCode::kInternal, "风格卡文件损坏：" + file.error);
  write_state(folder, id);
  return {{"style", std::move(file.value)}};
}

json delete_style_card(const fs::path& folder, const std::string& raw_id) {
  const std::string id = checked_id(raw_id, kBadStyleId);
  if (id.empty()) return {{"deleted", id}};
  std::lock_guard lock(store_mutex());
  std::error_code ec;
  fs::remove(id_file(folder, id), ec);
  if (last_style_card_id(folder) == id) write_state(folder, "");
  return {{"deleted", id}};
}

json list_page_projects(const fs::path& folder) {
  std::vector<json> summaries;
  for (const NamedFile& f : read_folder(folder, "")) {
    const json& p = f.value;
    std::string id = text_field(p, "id"), name = text_field(p, "name");
    std::string resolution = text_field(p, "resolution");
    auto sections = p.find("sections");
    summaries.push_back(
        {{"id", id.empty() ? f.stem : id},
         {"name", name.empty() ? f.stem : name},
         {"updatedAt", whole_number(p.value("updatedAt", json()))},
         {"resolution", resolution.empty() ? "2K" : resolution},
         {"sectionCount", sections != p.end() && sections->is_array() ? sections->size() : 0}});
  }
  sort_newest_first(summaries);
  return {{"projects", summaries}};
}

json save_page_project(const fs::path& folder, const json& body) {
  json project = mapping_or_body(body, "project");
  if (!project.is_object()) project = json::object();
  std::string id = checked_json_id(project.value("id", json()), kBadProjectId);
  if (id.empty()) id = "page-" + random_hex(12);
  std::string name = text_field(project, "name");
  if (name.empty()) name = "未命名页面";
  const int64_t now = now_ms();
  project["id"] = id;
  project["name"] = name;
  project["updatedAt"] = now;
  keep_or_set_created(project, now);
  std::lock_guard lock(store_mutex());
  write_json(id_file(folder, id), project);
  return {{"id", id}, {"name", name}, {"updatedAt", now}};
}

json load_page_project(const fs::path& folder, const std::string& raw_id) {
  const std::string id = checked_id(raw_id, kBadProjectId);
  if (id.empty()) throw AppError(ErrorCode::kInvalidInput, "缺少项目编号");
  JsonFile file = read_json_object(id_file(folder, id));
  if (file.status == ReadStatus::kMissing) throw AppError(ErrorCode::kNotFound, "项目不存在");
  if (file.status != ReadStatus::kOk)
    throw AppError(ErrorCode::kInternal, "项目文件损坏：" + file.error);
  return {{"project", std::move(file.value)}};
}

json delete_page_project(const fs::path& folder, const std::string& raw_id) {
  const std::string id = checked_id(raw_id, kBadProjectId);
  if (id.empty()) throw AppError(ErrorCode::kInvalidInput, "缺少项目编号");
  std::lock_guard lock(store_mutex());
  std::error_code ec;
  fs::remove(id_file(folder, id), ec);
  return {{"deleted", id}};
}

}  // namespace app::pages
