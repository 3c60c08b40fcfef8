#include "app/platform/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app::platform {
namespace {

TEST(Utf16, ConvertsBothWaysIncludingSurrogatePairs) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"C:\\Users\\a", u"C:\\Users\\a"},
      {"Zelvor\xE7\x94\xB5\xE5\x95\x86", u"Zelvor\u7535\u5546"},  // Zelvor电商
      {"\xC3\xA9", u"\u00E9"},
      {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},                // U+1F600
      {"\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}},                // U+10FFFF
      {"a\xF0\xA0\x80\x80z", std::u16string{u'a', 0xD840, 0xDC00, u'z'}},  // U+20000
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Utf16, MalformedInputBecomesReplacementCharacters) {
  const std::u16string r(1, 0xFFFD);
  // A stray continuation byte, a truncated sequence, an overlong slash, an encoded
  // surrogate and a code point above U+10FFFF: each bad byte reads as one U+FFFD, and
  // the text after it still decodes.
  EXPECT_EQ(utf8_to_utf16("\x80"
                          "a"),
            r + u"a");
  EXPECT_EQ(utf8_to_utf16("a\xE7\x94"), u"a" + r + r);
  EXPECT_EQ(utf8_to_utf16("\xC0\xAF"), r + r);
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), r + r + r);
  EXPECT_EQ(utf8_to_utf16("\xF4\x90\x80\x80"), r + r + r + r);
  // Unpaired surrogates (a lone high one at the end, a low one first) in UTF-16.
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', 0xD83D}), "a\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(std::u16string{0xDE00, u'b'}),
            "\xEF\xBF\xBD"
            "b");
}

// How the Microsoft C runtime splits a command line into arguments (the rule
// CommandLineToArgvW documents), written independently of the quoting under test.
std::vector<std::string> split_like_the_crt(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          ++i;
        } else {
          quoted = !quoted;
        }
      } else {
        arg.append(slashes, '\\');
        if (i >= line.size()) break;
        if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
        arg += line[i];
      }
    }
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg, quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"C:\\dir\\file.psd", "C:\\dir\\file.psd"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\has space\\", "\"C:\\has space\\\\\""},  // the closing quote stays a quote
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},            // two backslashes before a quote
      {"\\\\server\\share", "\\\\server\\share"},    // backslashes elsewhere stay single
  };
  for (const Case& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
}

TEST(WindowsCommandLine, EveryArgumentComesBackUnchanged) {
  const std::vector<std::string> argv = {
      "C:\\Program Files\\Zelvor\\server.exe",
      "-File",
      "C:\\Users\\\xE8\xAE\xBE\xE8\xAE\xA1\\\xE6\xA1\x8C\xE9\x9D\xA2\\x.ps1",  // 设计 / 桌面
      "",
      "ends with backslash\\",
      "\\\"already escaped\\\"",
      "\"",
      "a\\\\b c",
      "-Command",
      "Start-Process -Verb RunAs -ArgumentList '\"x y\"'",
  };
  EXPECT_EQ(split_like_the_crt(windows_command_line(argv)), argv);
}

}  // namespace
}  // namespace app::platform
