// The natural-language script agent: a registry text model turns a request such as
// 「把主标题改成金色」 into a list of controlled actions (five kinds only), and the script
// for them is written here from fixed templates. The model never writes code: every value
// it gives reaches the script as an escaped JavaScript string literal or a number.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/script_agent/jsx_exec.h"

namespace app::script_agent {

inline constexpr int LAYER_SCAN_LIMIT = 300;
inline constexpr double NL_CHAT_TIMEOUT_SECONDS = 30;

// The system prompt sent with every request (17 lines).
const std::string& system_prompt();

// The action a model's action word stands for ("set_text", ...), or nothing.
std::optional<std::string> normalize_action(std::string_view word);
// The "#RRGGBB" of a colour word ("gold", "红色", ...), or nothing.
std::optional<std::string> color_for_word(std::string_view word);

// The action records in a model answer (code fences removed, first "[" to last "]");
// elements with an unknown action or an empty layer are dropped. Never throws.
nlohmann::json parse_actions(std::string_view answer);

// Asks the registry model (`model_id` preferred) for the actions of `request`, with the
// layer hint appended when given. Throws AppError with the configuration message, the
// chat call's message, or "识别请求失败：…".
nlohmann::json translate_to_actions(std::string_view request, std::string_view model_id,
                                    std::string_view layer_hint);

// The script for `actions` (empty for none): one function that checks the document, runs
// each action in its own protected section and returns "改动图层: …（已备份，可回滚）" or
// "ERROR::…".
std::string actions_to_jsx(const nlohmann::json& actions);

// "可回滚：本次改动的图层 = a, b" over the distinct layer names (empty for no actions).
std::string rollback_hint(const nlohmann::json& actions);

// `text` as a JavaScript string literal: JSON encoding with non-ASCII characters kept,
// plus U+2028 / U+2029 escaped (line terminators inside ExtendScript strings).
std::string js_string_literal(std::string_view text);

// The helper functions every generated script defines (findLayer, setTextKeepStyle, …),
// for tests that call them directly; they expect a variable `doc`.
const std::string& jsx_helpers();

// The two read-only probes of the open document.
const std::string& layer_count_probe();
const std::string& text_layer_list_probe();

struct LayerContext {
  std::string layer_hint;
  std::string layer_warning;
};
using ExecFn = std::function<JsxResult(const std::string& code, double timeout_seconds)>;
using SleepFn = std::function<void(double seconds)>;

// Runs the probes through `exec` (the count probe, then the list probe up to twice with
// `sleep` of 0.8 s between) and builds the hint and warning. Probe failures never throw.
LayerContext collect_layer_context(const ExecFn& exec, const SleepFn& sleep);

}  // namespace app::script_agent
