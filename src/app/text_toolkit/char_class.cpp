#include "app/text_toolkit/char_class.h"

#include <unicode/uchar.h>

namespace app::text_toolkit {
namespace {

bool in_cjk_ranges(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFF60);
}

}  // namespace

std::string char_class(char32_t cp) {
  const UChar32 c = UChar32(cp);
  // White_Space plus the information separators U+001C..001F, which also read as blanks.
  if (u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F)) return "space";
  if (in_cjk_ranges(cp)) return "cjk";
  const int8_t type = u_charType(c);
  if (type == U_DECIMAL_DIGIT_NUMBER) return "digit";
  switch (type) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return "punct";
    default:
      break;
  }
  if (u_isalpha(c)) return "latin";
  return "other";
}

std::string char_class(std::string_view utf8) {
  if (utf8.empty()) return "other";
  const std::u32string cps = utf8_to_u32(utf8);
  return char_class(cps.front());
}

bool is_letter_or_digit(char32_t cp) { return u_isalnum(UChar32(cp)) != 0; }

char32_t to_lower(char32_t cp) { return char32_t(u_tolower(UChar32(cp))); }

}  // namespace app::text_toolkit
