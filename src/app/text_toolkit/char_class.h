// Character classes of the text toolkit and the batch text edit: "cjk", "digit",
// "latin", "punct", "space" or "other", decided from Unicode properties.
#pragma once

#include <string>
#include <string_view>

#include "app/common/text.h"

namespace app::text_toolkit {

// In this order: whitespace "space"; CJK symbols and punctuation, ideographs and
// full-width forms (U+3000-303F, 3400-4DBF, 4E00-9FFF, F900-FAFF, FF00-FF60) "cjk";
// decimal digits of any script "digit"; punctuation and symbols "punct"; letters
// "latin"; anything else "other".
std::string char_class(char32_t cp);
// Class of the first character of a UTF-8 text; "other" for an empty text.
std::string char_class(std::string_view utf8);

// Letters and digits of any script (Unicode alphabetic or decimal digit), and simple
// lower-case mapping, for comparing names.
bool is_letter_or_digit(char32_t cp);
char32_t to_lower(char32_t cp);

// UTF-8 to code points and back (app/common/text.h).
using app::u32_to_utf8;
using app::utf8_to_u32;

}  // namespace app::text_toolkit
