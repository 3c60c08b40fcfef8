#include "app/cache/cache.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <system_error>

#include "app/common/app_data.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"

namespace app::cache {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReferencePrefix = "zelvor-";
constexpr std::string_view kReferenceExtensions[] = {".jpg", ".png", ".jpeg", ".webp"};

bool counts(const CacheCategory& category, std::string_view name) {
  if (!category.references_only) return true;
  if (!name.starts_with(kReferencePrefix)) return false;
  const std::string lower = to_lower_ascii(name);
  return std::any_of(std::begin(kReferenceExtensions), std::end(kReferenceExtensions),
                     [&](std::string_view ext) { return std::string_view(lower).ends_with(ext); });
}

// What the walk does with a counted file in `folder`.
using FileVisitor =
    std::function<void(const platform::OpenFolder& folder, const std::string& name, uint64_t size)>;

// Walks the open folder so that nothing below a category folder is reached through a
// symbolic link: only regular files are visited, and a subfolder swapped for a link
// mid-walk is not entered. With `prune`, subfolders left empty are removed after their
// own walk, deepest first.
void walk(const platform::OpenFolder& dir, const CacheCategory& category, const FileVisitor& visit,
          bool prune) {
  for (const platform::OpenFolder::Entry& e : dir.entries()) {
    if (e.kind == platform::OpenFolder::Entry::kFile) {
      if (counts(category, e.name)) visit(dir, e.name, e.size);
    } else if (e.kind == platform::OpenFolder::Entry::kFolder && category.recursive) {
      {
        const platform::OpenFolder sub = dir.open_child(e.name);
        if (!sub.is_open()) continue;
        walk(sub, category, visit, prune);
      }
      if (prune) dir.remove_empty_folder(e.name);
    }
  }
}

// Walks every folder of the category; missing folders are empty. An output or data
// folder may itself be a link (a user's output folder on another disk), nothing below it.
void walk_category(const CacheCategory& category, const FileVisitor& visit, bool prune) {
  for (const fs::path& folder : category.folders) {
    // A plug-in data folder swapped for a link since it was found is not entered.
    const platform::OpenFolder dir(folder, category.references_only, category.references_only);
    if (!dir.is_open()) continue;
    walk(dir, category, visit, prune);
  }
}

// The bases lie in the shared temporary folder on Linux, where anyone may create names:
// a plug-in data folder counts only when every folder from `first` down to `folder` is a
// real folder (no link) owned by this user, so clearing can never be pointed at another
// place through a planted link.
bool is_own_plugin_folder(const fs::path& first, const fs::path& folder) {
  fs::path p = first;
  if (!platform::is_own_real_folder(p)) return false;
  for (const fs::path& part : folder.lexically_relative(first)) {
    p /= part;
    if (!platform::is_own_real_folder(p)) return false;
  }
  return true;
}

std::vector<std::string> requested_ids(const std::vector<CacheCategory>& categories,
                                       const nlohmann::json& requested) {
  std::vector<std::string> ids;
  if (requested.is_array() && !requested.empty()) {
    for (const nlohmann::json& v : requested)
      if (v.is_string()) ids.push_back(v.get<std::string>());
  } else {
    for (const CacheCategory& c : categories) ids.push_back(c.id);
  }
  return ids;
}

}  // namespace

std::vector<fs::path> plugin_storage_bases() {
  const fs::path tail = fs::path("Adobe") / "UXP" / "PluginsStorage" / "PHSP";
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
#if defined(__APPLE__)
  std::vector<fs::path> bases = {home_dir() / "Library" / "Application Support" / tail};
  if (!ec) bases.push_back(temp / tail);
  return bases;
#elif defined(_WIN32)
  std::vector<fs::path> bases;
  const std::string env_temp = platform::env_utf8("TEMP").value_or("");
  if (!env_temp.empty())
    bases.push_back(platform::path_from_utf8(env_temp) / tail);
  else if (!ec)
    bases.push_back(temp / tail);
  const std::string appdata = platform::env_utf8("APPDATA").value_or("");
  bases.push_back(
      (!appdata.empty() ? platform::path_from_utf8(appdata) : home_dir() / "AppData" / "Roaming") /
      tail);
  return bases;
#else
  if (ec) return {};
  return {temp / tail};
#endif
}

std::vector<fs::path> plugin_data_folders(const std::vector<fs::path>& bases) {
  std::vector<fs::path> found;
  std::set<std::string> seen;
  for (const fs::path& base : bases) {
    std::vector<fs::path> in_base;
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".")) continue;  // as a shell pattern "*" would
      fs::path candidate =
          it->path() / "External" / platform::path_from_utf8(PLUGIN_ID) / "PluginData";
      if (is_own_plugin_folder(it->path(), candidate)) in_base.push_back(std::move(candidate));
    }
    std::sort(in_base.begin(), in_base.end());
    for (fs::path& p : in_base)
      if (seen.insert(p.string()).second) found.push_back(std::move(p));
  }
  return found;
}

std::vector<CacheCategory> cache_categories(const CacheLocations& where) {
  std::vector<fs::path> layer_split = {
      where.output_dir / platform::path_from_utf8(LAYER_SPLIT_DIR_NAME),
      where.output_dir / platform::path_from_utf8(LAYER_JOB_DIR_NAME)};
  if (!where.layer_reference_dir.empty()) layer_split.push_back(where.layer_reference_dir);
  return {
      {"references", plugin_data_folders(where.plugin_storage_bases), false, true},
      {"generated",
       {where.output_dir / platform::path_from_utf8(GENERATED_DIR_NAME),
        where.app_data_dir / platform::path_from_utf8(GENERATION_TEMP_DIR_NAME)},
       false,
       false},
      {"layer_split", std::move(layer_split), true, false},
      {"cutout", {where.app_data_dir / platform::path_from_utf8(CUTOUT_DIR_NAME)}, false, false},
  };
}

Usage category_usage(const CacheCategory& category) {
  Usage u;
  walk_category(
      category,
      [&](const platform::OpenFolder&, const std::string&, uint64_t size) {
        ++u.count;
        u.bytes += size;
      },
      false);
  return u;
}

nlohmann::json cache_stats(const std::vector<CacheCategory>& categories, const fs::path& home) {
  nlohmann::json list = nlohmann::json::array();
  Usage total;
  for (const CacheCategory& c : categories) {
    Usage u = category_usage(c);
    total.count += u.count;
    total.bytes += u.bytes;
    const fs::path first = c.folders.empty() ? fs::path{} : c.folders.front();

    list.push_back({{"id", c.id},
                    {"path", platform::path_to_utf8(first)},
                    {"display_path", display_path(first, home)},
                    {"count", u.count},
                    {"bytes", u.bytes}});
  }
  return {{"ok", true},
          {"total_bytes", total.bytes},
          {"total_files", total.count},
          {"categories", std::move(list)}};
}

Usage clear_cache(const std::vector<CacheCategory>& categories, const nlohmann::json& requested) {
  Usage cleared;
  for (const std::string& id : requested_ids(categories, requested)) {
    auto it = std::find_if(categories.begin(), categories.end(),
                           [&](const CacheCategory& c) { return c.id == id; });
    if (it == categories.end()) continue;
    walk_category(
        *it,
        [&](const platform::OpenFolder& dir, const std::string& name, uint64_t size) {
          if (!dir.remove_file(name)) return;
          ++cleared.count;
          cleared.bytes += size;
        },
        it->recursive);
  }
  return cleared;
}

bool is_category_folder(const std::vector<CacheCategory>& categories, std::string_view path) {
  for (const CacheCategory& c : categories)
    for (const fs::path& folder : c.folders)
      if (platform::path_to_utf8(folder) == path) return true;
  return false;
}

fs::path prepare_output_dir(std::string_view typed) {
  const std::string text = trim(typed);
  if (text.empty()) throw AppError(ErrorCode::kInvalidInput, "路径不能为空");
  const fs::path dir = absolute_user_path(text);
  std::error_code ec;
  // An existing file is not a creation failure: it is told apart below.
  if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
  if (ec) throw AppError(ErrorCode::kInvalidInput, "无法使用该目录：" + system_error_text(ec));
  if (!fs::is_directory(dir, ec)) throw AppError(ErrorCode::kInvalidInput, "选择的位置不是文件夹");
  return dir;
}

std::string display_path(const fs::path& path, const fs::path& home) {
  std::string text = platform::path_to_utf8(path);
  std::string prefix = platform::path_to_utf8(home);
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  while (prefix.size() > 1 && separator(prefix.back())) prefix.pop_back();
  if (prefix.empty() || (prefix.size() == 1 && separator(prefix[0]))) return text;
  if (text == prefix) return "~";
  if (!text.starts_with(prefix) || !separator(text[prefix.size()])) return text;

  return text.replace(0, prefix.size(), "~");
}

}  // namespace app::cache
