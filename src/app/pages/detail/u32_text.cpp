#include "app/pages/detail/u32_text.h"

#include "app/text_toolkit/char_class.h"

namespace app::pages::detail {

std::u32string u32(std::string_view utf8) { return text_toolkit::utf8_to_u32(utf8); }
std::string utf8(std::u32string_view text) { return text_toolkit::u32_to_utf8(text); }

bool is_space(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return true;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u32string strip(std::u32string_view s, std::u32string_view chars, bool spaces) {
  auto stripped = [&](char32_t c) {
    return (spaces && is_space(c)) || chars.find(c) != std::u32string_view::npos;
  };
  size_t b = 0, e = s.size();
  while (b < e && stripped(s[b])) ++b;
  while (e > b && stripped(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

std::u32string trim_u32(std::u32string_view s) { return strip(s, U"", true); }

std::u32string collapse_spaces(std::u32string_view s) {
  std::u32string out;
  bool in_run = false;
  for (char32_t c : s) {
    if (is_space(c)) {
      if (!in_run) out.push_back(U' ');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return out;
}

bool contains(std::u32string_view s, std::u32string_view part) {
  return s.find(part) != std::u32string_view::npos;
}

bool starts_with(std::u32string_view s, size_t at, std::u32string_view part) {
  return at <= s.size() && s.substr(at).starts_with(part);
}

}  // namespace app::pages::detail
