// Running a Photoshop script (ExtendScript) through macOS application scripting:
// osascript asks the newest installed Photoshop to "do javascript" with the script text,
// passed as an argument so quotes, line breaks and Chinese text need no escaping.
// Off macOS there is no such channel and the run routes answer 501.
//
// Test-only settings (never set in production): ZELVOR_TEST_OSASCRIPT names a program
// run instead of /usr/bin/osascript, and turns the macOS path on on any platform;
// ZELVOR_TEST_APPLICATIONS_DIR replaces "/Applications" in the Photoshop look-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::script_agent {

inline constexpr const char* JSX_ERROR_PREFIX = "ERROR::";
inline constexpr double JSX_DEFAULT_TIMEOUT_SECONDS = 120;
inline constexpr const char* TEST_OSASCRIPT_ENV = "ZELVOR_TEST_OSASCRIPT";
inline constexpr const char* TEST_APPLICATIONS_DIR_ENV = "ZELVOR_TEST_APPLICATIONS_DIR";
inline constexpr const char* NOT_ON_MACOS_TEXT =
    "脚本执行目前仅支持 macOS（需通过 Adobe AppleScript 通道）";

// True on macOS, or when the stand-in osascript is configured.
bool application_scripting_available();

// The name of the newest Photoshop under `applications_dir` ("Adobe Photoshop *" entries
// ending in ".app", or the ".app" entries inside such folders; the last by name, without
// ".app"), or nothing. File-system errors are logged as "[server] WARN photoshop_probe …".
std::optional<std::string> photoshop_app_name(const std::filesystem::path& applications_dir);

// The five-line AppleScript that runs its first argument in application `app_name`.
std::string applescript_for(std::string_view app_name);

struct JsxResult {
  int status = 200;  // 200, 500, 502 or 504
  nlohmann::json payload;
};

// Runs `code` in Photoshop and waits at most `timeout_seconds`. 200 {output, app} with the
// result trimmed; 502 with the classified error payload for a failed run or an "ERROR::"
// result; 504 on time-out; 500 {error} when there is no Photoshop or osascript cannot start.
JsxResult _exec_jsx(const std::string& code, double timeout_seconds = JSX_DEFAULT_TIMEOUT_SECONDS);

}  // namespace app::script_agent
