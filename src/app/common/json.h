// JSON text as the system writes it: UTF-8 with non-ASCII characters raw.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/common/error.h"

namespace app {

// Compact form for HTTP bodies and WebSocket messages. Invalid UTF-8 inside
// strings is replaced rather than thrown on.
std::string dump_json(const nlohmann::json& value);
// Indented by 2 spaces, for state files.
std::string dump_json_pretty(const nlohmann::json& value);

// Yes/no of a loosely typed field: null, false, 0, empty text and empty lists or objects
// are no; everything else is yes.
bool json_truthy(const nlohmann::json& value);

// Readers of loosely typed bodies and answers. A member reader treats a missing member, and
// any member of an `object` that is not an object, as null.

// Member `key`, or a null value.
const nlohmann::json& json_member(const nlohmann::json& object, const char* key);

// json_truthy of member `key`; `missing` when it is absent or null.
bool flag_member(const nlohmann::json& object, const char* key, bool missing = false);

// The text of member `key` when it is a string; empty otherwise.
std::string string_member(const nlohmann::json& object, const char* key);

// A string as it is, a number in its JSON form (7, 2.5); empty for anything else.
std::string scalar_text(const nlohmann::json& value);
// scalar_text of member `key`.
std::string scalar_member(const nlohmann::json& object, const char* key);
// A string as it is, null as empty, anything else in its compact JSON form (dump_json).
std::string json_text(const nlohmann::json& value);
// json_text of member `key`.
std::string text_member(const nlohmann::json& object, const char* key);

// No bound on a number's magnitude.
inline constexpr double kAnyMagnitude = std::numeric_limits<double>::infinity();

// A finite number given as a JSON number or as a text that holds one and nothing else,
// spaces around it aside (read as C's strtod reads it: exponents and hex included, a value
// too small for a double as its nearest one); booleans are not numbers. Nothing for any other
// value, or when the magnitude is over `max_magnitude`.
std::optional<double> json_number(const nlohmann::json& value,
                                  double max_magnitude = kAnyMagnitude);
std::optional<double> number_member(const nlohmann::json& object, const char* key,
                                    double max_magnitude = kAnyMagnitude);

// Bounds on a JSON text, checked before it is parsed. Parsing is iterative, but copying,
// comparing, dumping and destroying a value recurse once per level, so a deep value
// overflows the stack later, far from the parser; and each element costs tens of bytes, so
// a few megabytes of "{}" would become gigabytes.
struct JsonLimits {
  size_t max_depth = 512;           // nested arrays and objects
  size_t max_elements = 1'000'000;  // arrays and objects opened, plus separating commas
};
// Limits for request bodies: far above any real body (a few thousand elements).
inline constexpr JsonLimits kBodyJsonLimits{512, 200'000};

// A text over its limits; `what()` and user_text() say which limit in Chinese.
class JsonLimitError : public AppError {
 public:
  JsonLimitError(bool too_deep, size_t limit);
  bool too_deep() const { return too_deep_; }
  size_t limit() const { return limit_; }
  // The refusal of a request body over the limit.
  std::string request_text() const;

 private:
  bool too_deep_;
  size_t limit_;
};

// Throws JsonLimitError when `text` nests deeper or holds more elements than `limits`.
// A linear scan that does not validate; malformed text is left to the parser.
void check_json_limits(std::string_view text, const JsonLimits& limits = {});

// Where and why a text is not JSON, in Chinese with the parser's reason after it:
// "第 1 行第 5 列：syntax error while parsing value - invalid literal". The parser's tag
// and the bytes it last read (which may be part of a secret) are left out.
std::string json_error_place(const nlohmann::json::exception& e);

// Parses `text` within `limits`; throws JsonLimitError past them, else AppError(kInvalidInput)
// "不是有效的 JSON（{json_error_place}）".
nlohmann::json parse_json(std::string_view text, const JsonLimits& limits = {});

// As parse_json, but a text that is malformed or over its limits gives a discarded value
// (is_discarded()) instead of an exception.
nlohmann::json parse_json_or_discarded(std::string_view text, const JsonLimits& limits = {});

}  // namespace app
