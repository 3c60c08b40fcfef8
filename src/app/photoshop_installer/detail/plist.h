// Apple property lists, XML ("<plist>") and binary ("bplist00") forms, read into JSON:
// dict -> object, array -> array, string -> string, integer and real -> number,
// true/false -> boolean; data becomes its Base64 text, dates a string. Nothing on
// malformed input.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::photoshop_installer::detail {

std::optional<nlohmann::json> parse_plist(std::string_view bytes);

}  // namespace app::photoshop_installer::detail
