// Classified, user-presentable errors for failed Photoshop scripts. A raw error text
// (from the scripting host or the script itself) is mapped to a stable code the front
// end acts on, a title, a hint and a suggested action; the raw text travels beside it
// only for the error-log view. Pure functions, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::error_classes {

// Suggested front-end actions.
inline constexpr const char* ACTION_RESTART_PS = "restart_ps";
inline constexpr const char* ACTION_RETRY = "retry";
inline constexpr const char* ACTION_OPEN_PHOTOSHOP = "open_photoshop";
inline constexpr const char* ACTION_SELECT_LAYER = "select_layer";

// Longest raw text carried in a payload, in characters.
inline constexpr size_t RAW_TEXT_LIMIT = 2000;

struct UserFacingError {
  std::string code;                   // stable class, e.g. "ps_connection_lost"
  std::string title;                  // the main message
  std::string hint;                   // what the user should do (may be empty)
  std::optional<std::string> action;  // one of the ACTION_* values, or none

  bool operator==(const UserFacingError&) const = default;
};

// The class of `raw`: the first row of the fixed keyword table (matched without regard
// to letter case) that occurs in it, else the "unknown" record. For a missing layer,
// a layer name after "找不到图层：" / "找不到文字图层：" becomes part of the title.
UserFacingError classify_ps_error(std::string_view raw);

// The front end's object: ok false, error_code, error (the title), hint, action (null
// when none) and, when `raw` is not empty, raw with at most its first 2000 characters.
nlohmann::json to_payload(const UserFacingError& err, std::string_view raw = {});

}  // namespace app::error_classes
