#include "app/cache/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <system_error>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/text.h"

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

// A directory descriptor closed on every exit path.
class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Entry names of the open directory `fd` (without "." and ".."), read before anything
// in it is removed.
std::vector<std::string> entry_names(int fd) {
  std::vector<std::string> names;
  int copy = ::dup(fd);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return names;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// What the walk does with a counted file: `dir` is the descriptor of its folder.
using FileVisitor = std::function<void(int dir, const std::string& name, uint64_t size)>;

// Walks the folder open as `dir` by descriptor, so that nothing below a category folder
// is reached through a symbolic link: entries are examined without following links,
// only regular files are visited, and subfolders are entered with O_NOFOLLOW (a folder
// swapped for a link mid-walk is not entered). With `prune`, subfolders left empty are
// removed after their own walk, deepest first; rmdir never removes a non-empty folder.
void walk(int dir, const CacheCategory& category, const FileVisitor& visit, bool prune) {
  for (const std::string& name : entry_names(dir)) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (counts(category, name)) visit(dir, name, static_cast<uint64_t>(st.st_size));
    } else if (S_ISDIR(st.st_mode) && category.recursive) {
      {
        DirFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) continue;
        walk(sub.get(), category, visit, prune);
      }
      if (prune) ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    }
  }
}

// Walks every folder of the category; missing folders are empty. An output or data
// folder may itself be a link (a user's output folder on another disk), nothing below it.
void walk_category(const CacheCategory& category, const FileVisitor& visit, bool prune) {
  for (const fs::path& folder : category.folders) {
    // A plug-in data folder swapped for a link since it was found is not entered.
    const int no_follow = category.references_only ? O_NOFOLLOW : 0;
    DirFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | no_follow));
    if (dir.get() < 0) continue;
    struct stat st {};
    if (category.references_only && (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()))
      continue;
    walk(dir.get(), category, visit, prune);
  }
}

// The bases lie in the shared temporary folder on Linux, where anyone may create names:
// a plug-in data folder counts only when every folder from `first` down to `folder` is a
// real folder (no link) owned by this user, so clearing can never be pointed at another
// place through a planted link.
bool is_own_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool is_own_plugin_folder(const fs::path& first, const fs::path& folder) {
  fs::path p = first;
  if (!is_own_folder(p)) return false;
  for (const fs::path& part : folder.lexically_relative(first)) {
    p /= part;
    if (!is_own_folder(p)) return false;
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
  const char* env_temp = std::getenv("TEMP");
  if (env_temp && *env_temp)
    bases.push_back(fs::path(env_temp) / tail);
  else if (!ec)
    bases.push_back(temp / tail);
  const char* appdata = std::getenv("APPDATA");
  bases.push_back((appdata && *appdata ? fs::path(appdata) : home_dir() / "AppData" / "Roaming") /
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
      fs::path candidate = it->path() / "External" / std::string(PLUGIN_ID) / "PluginData";
      if (is_own_plugin_folder(it->path(), candidate)) in_base.push_back(std::move(candidate));
    }
    std::sort(in_base.begin(), in_base.end());
    for (fs::path& p : in_base)
      if (seen.insert(p.string()).second) found.push_back(std::move(p));
  }
  return found;
}

std::vector<CacheCategory> cache_categories(const CacheLocations& where) {
  return {
      {"references", plugin_data_folders(where.plugin_storage_bases), false, true},
      {"generated", {where.output_dir / std::string(GENERATED_DIR_NAME)}, false, false},
      {"layer_split", {where.output_dir / std::string(LAYER_SPLIT_DIR_NAME)}, true, false},
      {"cutout", {where.app_data_dir / std::string(CUTOUT_DIR_NAME)}, false, false},
  };
}

Usage category_usage(const CacheCategory& category) {
  Usage u;
  walk_category(
      category,
      [&](int, const std::string&, uint64_t size) {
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
    const fs::path first = c.folders.empty() ? fs::path() : c.folders.front();
    list.push_back({{"id", c.id},
                    {"path", first.string()},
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
        [&](int dir, const std::string& name, uint64_t size) {
          if (::unlinkat(dir, name.c_str(), 0) != 0) return;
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
      if (folder.string() == path) return true;
  return false;
}

fs::path prepare_output_dir(std::string_view typed) {
  const std::string text = trim(typed);
  if (text.empty()) throw AppError(ErrorCode::kInvalidInput, "路径不能为空");
  const fs::path dir = absolute_user_path(text);
  std::error_code ec;
  // An existing file is not a creation failure: it is told apart below.
  if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
  if (ec) throw AppError(ErrorCode::kInvalidInput, "无法使用该目录：" + ec.message());
  if (!fs::is_directory(dir, ec)) throw AppError(ErrorCode::kInvalidInput, "选择的位置不是文件夹");
  return dir;
}

std::string display_path(const fs::path& path, const fs::path& home) {
  std::string text = path.string();
  std::string prefix = home.string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty() || prefix == "/") return text;
  if (text == prefix) return "~";
  if (!text.starts_with(prefix) || text[prefix.size()] != '/') return text;
  return text.replace(0, prefix.size(), "~");
}

}  // namespace app::cache
