// Text helpers of the page area on code points: Unicode white space, stripping sets
// of characters from both ends, collapsing white-space runs.
#pragma once

#include <string>
#include <string_view>

namespace app::pages::detail {

std::u32string u32(std::string_view utf8);
std::string utf8(std::u32string_view text);

// The characters str.isspace() accepts (ASCII blanks and separators, U+00A0, U+3000...).
bool is_space(char32_t c);
// Strips white space at both ends.
std::u32string trim_u32(std::u32string_view s);
// Strips, at both ends, every character of `chars`, plus white space when `spaces`.
std::u32string strip(std::u32string_view s, std::u32string_view chars, bool spaces = true);
// Every run of white space becomes one ASCII space.
std::u32string collapse_spaces(std::u32string_view s);
bool contains(std::u32string_view s, std::u32string_view part);
bool starts_with(std::u32string_view s, size_t at, std::u32string_view part);

}  // namespace app::pages::detail
