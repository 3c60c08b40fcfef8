// Fast decoding of large gateway answers (megabytes of Base64 images) with RapidJSON,
// converted into the nlohmann::json every caller works with.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::generation::detail {

// The value of `text` (valid UTF-8), or nothing when it is not well-formed JSON, holds a
// zero byte or a surrogate escape, or nests deeper than 256 levels; the caller
// then parses it with nlohmann::json, whose result and error messages are the reference.
std::optional<nlohmann::json> parse_json_fast(std::string_view text);

}  // namespace app::generation::detail
