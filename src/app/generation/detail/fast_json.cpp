#include "app/generation/detail/fast_json.h"

#include <cstring>
#include <string>

// SSE2 is part of x86-64; its string scan reads whole 16-byte blocks, which sanitizers
// would report, so sanitized builds scan byte by byte.
#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer)
#define RAPIDJSON_SSE2
#endif
#else
#define RAPIDJSON_SSE2
#endif
#endif
#include <rapidjson/document.h>

namespace app::generation::detail {
namespace {

constexpr int kMaxDepth = 256;

struct TooDeep {};

nlohmann::json convert(const rapidjson::Value& v, int depth) {
  if (depth > kMaxDepth) throw TooDeep{};
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return nullptr;
    case rapidjson::kFalseType:
      return false;
    case rapidjson::kTrueType:
      return true;
    case rapidjson::kStringType:
      return std::string(v.GetString(), v.GetStringLength());
    case rapidjson::kArrayType: {
      nlohmann::json out = nlohmann::json::array();
      out.get_ref<nlohmann::json::array_t&>().reserve(v.Size());
      for (const auto& item : v.GetArray()) out.push_back(convert(item, depth + 1));
      return out;
    }
    case rapidjson::kObjectType: {
      nlohmann::json out = nlohmann::json::object();
      // A repeated name keeps its last value, as nlohmann::json::parse does.
      for (const auto& member : v.GetObject()) {
        out[std::string(member.name.GetString(), member.name.GetStringLength())] =
            convert(member.value, depth + 1);
      }
      return out;
    }
    case rapidjson::kNumberType:
      // The number kinds nlohmann::json::parse gives: unsigned for non-negative whole
      // numbers, signed for negative ones, double otherwise.
      if (v.IsUint64()) return v.GetUint64();
      if (v.IsInt64()) return v.GetInt64();
      return v.GetDouble();
  }
  return nullptr;
}

}  // namespace

std::optional<nlohmann::json> parse_json_fast(std::string_view text) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  // RapidJSON 1.1 lets a lone surrogate escape through as invalid UTF-8, where
  // nlohmann::json refuses it: texts with surrogate escapes (rare) take the reference path.
  if (text.find("\\ud") != std::string_view::npos || text.find("\\uD") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string buffer(text);  // parsed in place; the caller's text stays for diagnostics
  rapidjson::Document document;
  document.ParseInsitu<rapidjson::kParseFullPrecisionFlag>(buffer.data());
  if (document.HasParseError()) return std::nullopt;
  try {
    return convert(document, 0);
  } catch (const TooDeep&) {
    return std::nullopt;
  }
}

}  // namespace app::generation::detail
