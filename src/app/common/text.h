// Small text helpers: trimming, case, UTF-8 checks, per-cent decoding.
#pragma once

#include <string>
#include <string_view>

namespace app {

std::string trim(std::string_view s);  // ASCII white space at both ends
std::string to_lower_ascii(std::string_view s);
// Whether `a` and `b` are equal when ASCII letters are folded to lower case.
bool equals_ignore_case(std::string_view a, std::string_view b);
bool is_valid_utf8(std::string_view s);
// Appends the UTF-8 form of code point `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);
// UTF-8 to code points: a byte that starts no valid sequence (stray, truncated, overlong,
// a surrogate or above U+10FFFF) becomes one U+FFFD; and back.
std::u32string utf8_to_u32(std::string_view utf8);
std::string u32_to_utf8(std::u32string_view text);
// Per-cent decoding; with `plus_as_space` a '+' reads as a blank (query strings).
// Malformed escapes are kept as they are.
std::string percent_decode(std::string_view s, bool plus_as_space);
// Per-cent encoding for URLs: every byte but letters, digits, "-", "_", ".", "~" and the
// characters of `safe` becomes %XX (upper-case hex).
std::string percent_encode(std::string_view s, std::string_view safe = {});
// `text` with every occurrence of `from` (not empty) replaced by `to`, scanning on after
// each replacement, so `to` may contain `from`.
std::string replace_all(std::string text, std::string_view from, std::string_view to);
// Parses a whole decimal integer (optional sign, surrounding blanks allowed).
bool parse_int(std::string_view s, long long& out);

}  // namespace app
