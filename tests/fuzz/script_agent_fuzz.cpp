// Model answers turned into actions and scripts: never crashes or throws, every kept
// action is one of the five with a layer, every value from the answer reaches the script
// only as a literal that reads back as the same text, and no raw U+2028 / U+2029 (which
// end an ExtendScript string) is ever written into a script.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/text.h"
#include "app/script_agent/agent.h"

namespace {

bool has_raw_line_separator(const std::string& s) {
  return s.find("\xE2\x80\xA8") != std::string::npos || s.find("\xE2\x80\xA9") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace app::script_agent;
  const std::string answer(reinterpret_cast<const char*>(data), size);
  static const std::set<std::string> kinds = {"set_text", "set_fill", "set_font_size",
                                              "rename_layer", "move_layer"};
  const nlohmann::json actions = parse_actions(answer);
  for (const auto& a : actions) {
    if (!kinds.count(a["action"].get<std::string>())) std::abort();
    if (app::trim(a["layer"].get<std::string>()).empty()) std::abort();
    for (const char* key : {"layer", "text", "name", "color"}) {
      const std::string value = a[key].get<std::string>();
      const std::string literal = js_string_literal(value);
      if (has_raw_line_separator(literal)) std::abort();
      if (nlohmann::json::parse(literal).get<std::string>() != value) std::abort();
    }
  }
  const std::string script = actions_to_jsx(actions);
  if (actions.empty() != script.empty()) std::abort();
  if (has_raw_line_separator(script)) std::abort();
  rollback_hint(actions);
  return 0;
}
