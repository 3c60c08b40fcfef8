// UTF-16 to and from UTF-8 for the formats the installer reads and writes (binary
// property lists, Windows version resources, PowerShell's -EncodedCommand).
#pragma once

#include <string>
#include <string_view>

namespace app::photoshop_installer::detail {

// Code units of `bytes` (an odd last byte is ignored); lone surrogates become U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian);
// UTF-8 (invalid bytes become U+FFFD) as UTF-16LE bytes.
std::string utf8_to_utf16le(std::string_view text);

}  // namespace app::photoshop_installer::detail
