#include "app/generation/detail/fast_json.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// SSE2 is part of x86-64; its string scan reads whole 16-byte blocks, which sanitizers
// would report, so sanitized builds scan byte by byte.
#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer)
#define RAPIDJSON_SSE2
#endif
#else
#define RAPIDJSON_SSE2
#endif
#endif
#include <rapidjson/reader.h>

namespace app::generation::detail {
namespace {

using nlohmann::json;

constexpr size_t kMaxDepth = 256;

// Builds the nlohmann::json value straight from RapidJSON's parse events. Numbers arrive
// as their text and are read by nlohmann::json itself, so every number has exactly the
// value and kind the reference parser gives (and one it refuses stops this path).
class Builder {
 public:
  bool Null() { return add(nullptr); }
  bool Bool(bool b) { return add(b); }
  bool Int(int i) { return add(i); }
  bool Uint(unsigned u) { return add(u); }
  bool Int64(int64_t i) { return add(i); }
  bool Uint64(uint64_t u) { return add(u); }
  bool Double(double d) { return add(d); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    json number;
    try {
      number = json::parse(text, text + length);
    } catch (const json::exception&) {
      return false;
    }
    return add(std::move(number));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return add(std::string(text, length));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    key_.assign(text, length);
    return true;
  }
  bool StartObject() { return open(json::object()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(json::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  json take() { return std::move(root_); }

 private:
  // Only the innermost open container grows, so the pointers to the open ones (each an
  // element of the one outside it) stay valid.
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    json& slot = top[key_];  // a repeated name keeps its last value, as nlohmann does
    slot = std::move(value);
    return &slot;
  }
  bool add(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    if (open_.size() >= kMaxDepth) return false;
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> open_;
  std::string key_;
};

}  // namespace

std::optional<nlohmann::json> parse_json_fast(std::string_view text) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  // RapidJSON 1.1 lets a lone surrogate escape through as invalid UTF-8, where
  // nlohmann::json refuses it: texts with surrogate escapes (rare) take the reference path.
  if (text.find("\\ud") != std::string_view::npos || text.find("\\uD") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string buffer(text);  // parsed in place; the caller's text stays for diagnostics
  rapidjson::InsituStringStream stream(buffer.data());
  rapidjson::Reader reader;
  Builder builder;
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  if (reader.Parse<kFlags>(stream, builder).IsError()) return std::nullopt;
  return builder.take();
}

}  // namespace app::generation::detail
