// The cache folders of the settings page: where reference exports, generated results,
// layer-split results and cutouts pile up, their sizes, clearing them and telling a
// category folder from any other path. Clearing deletes only regular files the walk
// itself found inside a category folder: it never follows a symbolic link below a
// category folder and never removes a folder that is not empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::cache {

// Plug-in data folders are "{base}/*/External/{PLUGIN_ID}/PluginData".
inline constexpr std::string_view PLUGIN_ID = "cn.zelvor.ecommerce.ps";
// Result folders inside the output folder and the application-data directory.
inline constexpr std::string_view GENERATED_DIR_NAME = "生成结果";
inline constexpr std::string_view LAYER_SPLIT_DIR_NAME = "拆层结果";
inline constexpr std::string_view CUTOUT_DIR_NAME = "cutout-results";
// The layer jobs' downloads in the output folder.
inline constexpr std::string_view LAYER_JOB_DIR_NAME = "拆层";

struct CacheCategory {
  std::string id;  // "references", "generated", "layer_split" or "cutout"
  std::vector<std::filesystem::path> folders;
  bool recursive = false;        // walk subfolders too (layer_split)
  bool references_only = false;  // only "zelvor-*.jpg|png|jpeg|webp" (references)
};

struct CacheLocations {
  std::filesystem::path output_dir;  // "~" already expanded
  std::filesystem::path app_data_dir;
  std::vector<std::filesystem::path> plugin_storage_bases;  // see plugin_storage_bases()
  std::filesystem::path layer_reference_dir;  // the layer split's reference crops; empty: none
};

// The UXP plug-in storage folders of this platform, in order (not checked to exist):
// on Linux the system temporary folder, then Adobe/UXP/PluginsStorage/PHSP.
std::vector<std::filesystem::path> plugin_storage_bases();

// Every existing "{base}/*/External/{PLUGIN_ID}/PluginData" folder, bases in order and
// names sorted within a base, each folder once.
std::vector<std::filesystem::path> plugin_data_folders(
    const std::vector<std::filesystem::path>& bases);

// The four categories in the order of the stats answer: references; generated (生成结果
// and the generation's own temporary files in the application-data directory);
// layer_split (拆层结果, the layer jobs' 拆层 and the reference crops, with subfolders);
// cutout.
std::vector<CacheCategory> cache_categories(const CacheLocations& where);

struct Usage {
  uint64_t count = 0;
  uint64_t bytes = 0;
};

// Files and bytes a category holds now; missing folders and files that cannot be
// examined count as nothing.
Usage category_usage(const CacheCategory& category);

// The stats answer: ok, total_bytes, total_files and one object per category with id,
// path (first folder, empty when none), display_path (home folder shown as "~"), count
// and bytes.
nlohmann::json cache_stats(const std::vector<CacheCategory>& categories,
                           const std::filesystem::path& home);

// Deletes the counted files of the requested categories (`requested` is the request's
// "categories": a list of ids; missing, empty or not a list means all; unknown ids are
// skipped) and, for layer_split, the subfolders left empty, deepest first. Returns what
// was really removed; failed deletions are skipped.
Usage clear_cache(const std::vector<CacheCategory>& categories, const nlohmann::json& requested);

// Whether `path` is, as full path text, exactly one of the categories' folders.
bool is_category_folder(const std::vector<CacheCategory>& categories, std::string_view path);

// The output folder the user typed, ready to store: trimmed, "~" expanded and created
// with missing parents. Throws AppError(kInvalidInput) "路径不能为空", "无法使用该目录：
// {reason}" or "选择的位置不是文件夹".
std::filesystem::path prepare_output_dir(std::string_view typed);

// `path` with a leading home folder (whole path components only) shown as "~".
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& home);

}  // namespace app::cache
