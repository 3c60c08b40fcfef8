// Standard Base64 (RFC 4648, with padding): data URLs, image and audio fields, plist data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app {

std::string base64_encode(std::string_view bytes);

// Strict decoding: only the standard alphabet, length a multiple of 4, padding only at
// the end. Nothing when the text breaks any of these.
std::optional<std::string> base64_decode_strict(std::string_view text);

// True for the 64 letters of the standard alphabet ("=" is not one).
bool is_base64_letter(char c);

}  // namespace app
