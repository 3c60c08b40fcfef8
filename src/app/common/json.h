// JSON text as the system writes it: UTF-8 with non-ASCII characters raw.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace app {

// Compact form for HTTP bodies and WebSocket messages. Invalid UTF-8 inside
// strings is replaced rather than thrown on.
std::string dump_json(const nlohmann::json& value);
// Indented by 2 spaces, for state files.
std::string dump_json_pretty(const nlohmann::json& value);

// Yes/no of a loosely typed field: null, false, 0, empty text and empty lists or objects
// are no; everything else is yes.
bool json_truthy(const nlohmann::json& value);

// The text of member `key` when it is a string; empty when it is missing, is not a string
// or `object` is not an object.
std::string string_member(const nlohmann::json& object, const char* key);

// Parses `text`; throws AppError(kInvalidInput) carrying the parser's message.
nlohmann::json parse_json(std::string_view text);

}  // namespace app
