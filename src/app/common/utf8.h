// Character-wise (code point) slicing of UTF-8 text, for message snippets that must not
// cut a character in half. Bytes that are not valid UTF-8 count as one character each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace app {

// Byte length of the UTF-8 sequence starting at s[i] (1 for a stray byte).
inline size_t utf8_step(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 1;
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

inline size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8_step(s, i)) ++n;
  return n;
}

// The first `count` characters.
inline std::string utf8_prefix(std::string_view s, size_t count) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < count; ++n) i += utf8_step(s, i);
  return std::string(s.substr(0, i));
}

// The last `count` characters.
inline std::string utf8_suffix(std::string_view s, size_t count) {
  size_t total = utf8_length(s);
  if (total <= count) return std::string(s);
  size_t i = 0;
  for (size_t n = 0; n < total - count; ++n) i += utf8_step(s, i);
  return std::string(s.substr(i));
}

// The text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
inline std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t step = utf8_step(s, i);
    if (step == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, step));
    }
    i += step;
  }
  return out;
}

}  // namespace app
