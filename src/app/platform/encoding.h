// Text rules at the operating-system boundary: UTF-8 to UTF-16 and back and the quoting
// of a Windows command line are pure and the same on every platform (so they are tested
// everywhere); GBK text goes through the system's converter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::platform {

// UTF-8 to UTF-16 (characters beyond U+FFFF become surrogate pairs). A byte that does
// not start a valid sequence, an overlong form or an encoded surrogate becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view utf8);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view utf16);

// One argument quoted so that the Microsoft C runtime (and CommandLineToArgvW) gives it
// back unchanged: left bare when it has no space, tab, newline or quote and is not
// empty, else in quotes with backslashes before a quote (or the closing quote) doubled.
std::string quote_windows_argument(std::string_view arg);

// The whole command line of `argv`, each argument quoted as above, joined by spaces.
std::string windows_command_line(const std::vector<std::string>& argv);

// GBK (code page 936) text as UTF-8, or nothing when it is not valid GBK or the system
// has no converter for it.
std::optional<std::string> gbk_to_utf8(std::string_view bytes);

}  // namespace app::platform
