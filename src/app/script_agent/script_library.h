// The user's script library ("scripts" in the application-data directory) and reading
// script files the user picks. Saving goes through the atomic write, so a reader never
// sees half a script. Failures are thrown as AppError carrying the user's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::script_agent {

// Largest script file that is read, in bytes.
inline constexpr std::uintmax_t SCRIPT_READ_LIMIT = 2097152;

// `data_dir`/scripts, created with its parents; a failure is logged as
// "[server] WARN scripts_dir {error}" and the path is returned regardless.
std::filesystem::path scripts_dir(const std::filesystem::path& data_dir);

// The library's ".jsx" files, then its ".js" files (not recursive), as
// {name, path, updated_at} sorted newest first; entries that cannot be read are skipped.
nlohmann::json list_scripts(const std::filesystem::path& dir);

// The file name (without ".jsx") a script name is saved under: runs of path separators,
// reserved characters, white space and control characters become one "_", dots and
// underscores are stripped from both ends, and an empty result is "未命名脚本".
std::string script_file_name(std::string_view name);

// Longest file name (UTF-8 bytes, without ".jsx") a script is saved under: with ".jsx" and
// the suffix of the atomic write's temporary file it stays within the 255 bytes every
// file system allows.
inline constexpr size_t SCRIPT_NAME_MAX_BYTES = 200;

// Saves `code` as {file name}.jsx in `dir`, replacing a script of that name, and returns
// {name, path}. Throws 400 for a blank name or code or a file name over
// SCRIPT_NAME_MAX_BYTES, 500 "保存失败：…" when writing fails.
nlohmann::json save_script(const std::filesystem::path& dir, std::string_view name,
                           std::string_view code);

// Reads a ".jsx" / ".js" file ("~" expanded) of at most SCRIPT_READ_LIMIT bytes, decoded
// as UTF-8, else GBK; returns {code, name}. Throws 400 (blank path, other extension, too
// large), 404 (not a file) or 500 "无法读取脚本文件：…".
nlohmann::json read_script(std::string_view path);

}  // namespace app::script_agent
