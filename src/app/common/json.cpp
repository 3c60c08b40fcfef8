#include "app/common/json.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/common/error.h"
#include "app/common/text.h"

namespace app {

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json_pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool json_truthy(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return !value.empty();
}

const nlohmann::json& json_member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool flag_member(const nlohmann::json& object, const char* key, bool missing) {
  const nlohmann::json& value = json_member(object, key);
  return value.is_null() ? missing : json_truthy(value);
}

std::string string_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = json_member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string scalar_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return {};
}

std::string scalar_member(const nlohmann::json& object, const char* key) {
  return scalar_text(json_member(object, key));
}

std::string json_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return dump_json(value);
}

std::string text_member(const nlohmann::json& object, const char* key) {
  return json_text(json_member(object, key));
}

std::optional<double> json_number(const nlohmann::json& value, double max_magnitude) {
  double d = 0;
  if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d) || std::fabs(d) > max_magnitude) return std::nullopt;
  return d;
}

std::optional<double> number_member(const nlohmann::json& object, const char* key,
                                    double max_magnitude) {
  return json_number(json_member(object, key), max_magnitude);
}

namespace {
std::string limit_text(bool too_deep, size_t limit) {
  return too_deep ? "JSON 嵌套超过 " + std::to_string(limit) + " 层"
                  : "JSON 元素超过 " + std::to_string(limit) + " 个";
}
}  // namespace

JsonLimitError::JsonLimitError(bool too_deep, size_t limit)
    : AppError(ErrorCode::kInvalidInput, limit_text(too_deep, limit)),
      too_deep_(too_deep),
      limit_(limit) {}

std::string JsonLimitError::request_text() const {
  return too_deep_ ? "请求内容嵌套过深：JSON 最多 " + std::to_string(limit_) + " 层"
                   : "请求内容过大：JSON 最多 " + std::to_string(limit_) + " 个元素";
}

namespace {

// The index of the quote closing the string whose text starts at `from` (text.size()
// when it is not closed). Strings are most of a large answer (megabytes of Base64), so
// they are skipped quote to quote with memchr: a quote ends the string unless an odd
// run of backslashes stands right before it.
size_t string_end(std::string_view text, size_t from) {
  const char* data = text.data();
  while (from < text.size()) {
    const void* hit = std::memchr(data + from, '"', text.size() - from);
    if (!hit) return text.size();
    const size_t quote = static_cast<size_t>(static_cast<const char*>(hit) - data);
    size_t backslashes = 0;
    while (quote - backslashes > from && data[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    from = quote + 1;
  }
  return text.size();
}

}  // namespace

void check_json_limits(std::string_view text, const JsonLimits& limits) {
  size_t depth = 0;
  size_t elements = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        i = string_end(text, i + 1);
        break;
      case '[':
      case '{':
        if (++depth > limits.max_depth) throw JsonLimitError(true, limits.max_depth);
        [[fallthrough]];
      case ',':
        if (++elements > limits.max_elements) throw JsonLimitError(false, limits.max_elements);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
}

std::string json_error_place(const nlohmann::json::exception& e) {
  std::string reason = e.what();
  if (size_t at = reason.find("; last read:"); at != std::string::npos) reason.erase(at);
  if (reason.starts_with("[json.exception.")) {
    if (size_t close = reason.find("] "); close != std::string::npos) reason.erase(0, close + 2);
  }
  // "parse error at line 1, column 5: {why}"
  long long line = 0, column = 0;
  constexpr std::string_view kHead = "parse error at line ";
  if (reason.starts_with(kHead)) {
    const size_t comma = reason.find(", column ");
    const size_t colon = reason.find(": ");
    if (comma != std::string::npos && colon != std::string::npos && comma < colon &&
        parse_int(std::string_view(reason).substr(kHead.size(), comma - kHead.size()), line) &&
        parse_int(std::string_view(reason).substr(comma + 9, colon - comma - 9), column)) {
      return "第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列：" +
             reason.substr(colon + 2);
    }
  }
  if (reason.starts_with("parse error: ")) reason.erase(0, 13);
  return reason;
}

nlohmann::json parse_json(std::string_view text, const JsonLimits& limits) {
  check_json_limits(text, limits);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw AppError(ErrorCode::kInvalidInput, "不是有效的 JSON（" + json_error_place(e) + "）");
  }
}

nlohmann::json parse_json_or_discarded(std::string_view text, const JsonLimits& limits) {
  try {
    check_json_limits(text, limits);
  } catch (const JsonLimitError&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace app
