// The stores behind the detail-page designer: style cards (at most ten, with copies of
// their reference images and the card last used) in "page-style-cards", and whole page
// projects in "page-projects" of the application-data directory. Every file is JSON
// written atomically; a damaged one is moved aside and left out of lists.
//
// Ids are file-name stems: an id with a path separator, a parent-folder name or any
// other form that could leave its folder throws AppError(kInvalidInput) before any file
// is touched. Every call is safe from many threads; saves and deletes are serialised.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace app::pages {

inline constexpr int MAX_STYLE_CARDS = 10;
inline constexpr int MAX_STYLE_REFERENCES = 5;

// An id as the front end sends it: a text, or a whole number as its decimal text.
std::string id_text(const nlohmann::json& value);

// Folders inside the application-data directory.
std::filesystem::path style_cards_dir();
std::filesystem::path page_projects_dir();

// {"styles": summaries newest first, "lastStyleCardId": text}.
nlohmann::json list_style_cards(const std::filesystem::path& folder);
// Saves {"style": card} or the card itself; answers {"id", "name", "updatedAt"}. Throws
// kInvalidInput for an eleventh card or a hostile id.
nlohmann::json save_style_card(const std::filesystem::path& folder, const nlohmann::json& body);
// The card file's content, remembered as the last used card. Throws kNotFound
// "风格卡不存在", kInternal "风格卡文件损坏：{error}".
nlohmann::json use_style_card(const std::filesystem::path& folder, const std::string& id);
// Removes the card file (its reference copies stay); answers {"deleted": id}.
nlohmann::json delete_style_card(const std::filesystem::path& folder, const std::string& id);

// {"projects": summaries newest first}.
nlohmann::json list_page_projects(const std::filesystem::path& folder);
// Saves {"project": project} or the project itself; answers {"id", "name", "updatedAt"}.
nlohmann::json save_page_project(const std::filesystem::path& folder, const nlohmann::json& body);
// The stored project. Throws kInvalidInput "缺少项目编号", kNotFound "项目不存在",
// kInternal "项目文件损坏：{error}".
nlohmann::json load_page_project(const std::filesystem::path& folder, const std::string& id);
// Answers {"deleted": id}; throws kInvalidInput "缺少项目编号" for an empty id.
nlohmann::json delete_page_project(const std::filesystem::path& folder, const std::string& id);

}  // namespace app::pages
