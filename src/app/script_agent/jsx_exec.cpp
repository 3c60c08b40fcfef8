#include "app/script_agent/jsx_exec.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "app/common/log.h"
#include "app/common/subprocess.h"
#include "app/common/text.h"
#include "app/common/utf8.h"
#include "app/error_classes/error_classes.h"
#include "app/platform/paths.h"

namespace app::script_agent {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTimeoutText = "Photoshop 执行脚本超时，请检查脚本是否卡在弹窗或死循环";
constexpr const char* kNoPhotoshopText = "未找到已安装的 Adobe Photoshop";

std::string env_or_empty(const char* name) {
  return platform::env_utf8(name).value_or(std::string());
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Sorted names of the entries of `dir` accepted by `keep`; throws std::system_error.
template <typename Keep>
std::vector<fs::path> sorted_entries(const fs::path& dir, Keep keep) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (keep(entry.path().filename().string())) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Where the script result is the classified payload of the text after the marker.
JsxResult classified(std::string_view detail, std::string_view raw) {
  auto err = error_classes::classify_ps_error(detail);
  return {502, error_classes::to_payload(err, raw)};
}

}  // namespace

bool application_scripting_available() {
#ifdef __APPLE__
  return true;
#else
  return !env_or_empty(TEST_OSASCRIPT_ENV).empty();
#endif
}

std::optional<std::string> photoshop_app_name(const fs::path& applications_dir) {
  std::vector<std::string> candidates;
  try {
    auto tops = sorted_entries(
        applications_dir, [](const std::string& n) { return n.rfind("Adobe Photoshop ", 0) == 0; });
    for (const auto& top : tops) {
      std::string name = top.filename().string();
      if (ends_with(name, ".app")) {
        candidates.push_back(name);
      } else if (fs::is_directory(top)) {
        for (const auto& inner :
             sorted_entries(top, [](const std::string& n) { return ends_with(n, ".app"); })) {
          candidates.push_back(inner.filename().string());
        }
      }
    }
  } catch (const std::exception& e) {
    log_line(std::string("[server] WARN photoshop_probe ") + e.what());
  }
  if (candidates.empty()) return std::nullopt;
  std::sort(candidates.begin(), candidates.end());
  std::string last = candidates.back();
  return last.substr(0, last.size() - 4);
}

std::string applescript_for(std::string_view app_name) {
  std::string quoted;
  for (char c : app_name) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return "on run argv\n  tell application \"" + quoted +
         "\"\n    return do JavaScript (item 1 of argv)\n  end tell\nend run\n";
}

JsxResult _exec_jsx(const std::string& code, double timeout_seconds) {
  std::string apps = env_or_empty(TEST_APPLICATIONS_DIR_ENV);
  auto app_name =
      photoshop_app_name(apps.empty() ? fs::path("/Applications") : platform::path_from_utf8(apps));

  if (!app_name) return {500, {{"error", kNoPhotoshopText}}};

  std::string osascript = env_or_empty(TEST_OSASCRIPT_ENV);
  if (osascript.empty()) osascript = "/usr/bin/osascript";
  CommandResult run;
  try {
    run = run_command({osascript, "-e", applescript_for(*app_name), "--", code}, timeout_seconds);
  } catch (const std::system_error& e) {
    return {500, {{"error", e.what()}}};
  }
  if (run.timed_out) return {504, {{"error", kTimeoutText}}};

  std::string out = trim(utf8_replace_invalid(run.out));
  if (run.exit_code != 0) {
    std::string detail = trim(utf8_replace_invalid(run.err));
    if (detail.empty()) detail = out;
    if (detail.empty()) detail = "osascript 退出码 " + std::to_string(run.exit_code);
    return classified(detail, detail);
  }
  if (out.rfind(JSX_ERROR_PREFIX, 0) == 0) {
    return classified(std::string_view(out).substr(std::string_view(JSX_ERROR_PREFIX).size()), out);
  }
  return {200, {{"output", out}, {"app", *app_name}}};
}

}  // namespace app::script_agent
