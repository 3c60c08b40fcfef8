#include "app/common/text.h"

#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(PercentDecode, Table) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"a+b%20c", true, "a b c"}, {"a+b", false, "a+b"},    {"%E4%BA%8C", true, "二"},
      {"%2B", true, "+"},         {"%zz%4", true, "%zz%4"}, {"%", true, "%"},
      {"%41%42", false, "AB"},
  };
  for (auto [in, plus, out] : cases) EXPECT_EQ(percent_decode(in, plus), out) << in;
}

TEST(ReplaceAll, EveryOccurrenceOnceEvenWhenTheReplacementHoldsIt) {
  EXPECT_EQ(app::replace_all("a tok b tok", "tok", "***"), "a *** b ***");
  EXPECT_EQ(app::replace_all("1024×1024", "×", "x"), "1024x1024");
  EXPECT_EQ(app::replace_all("aa", "a", "aa"), "aaaa");
  EXPECT_EQ(app::replace_all("abc", "", "x"), "abc");
  EXPECT_EQ(app::replace_all("", "a", "b"), "");
}

TEST(ParseInt, WholeNumbersOnly) {
  long long v = 0;
  EXPECT_TRUE(parse_int(" -12 ", v));
  EXPECT_EQ(v, -12);
  EXPECT_TRUE(parse_int("+7", v));
  EXPECT_EQ(v, 7);
  for (const char* bad : {"", " ", "1.5", "12x", "abc", "99999999999999999999", "+-1"})
    EXPECT_FALSE(parse_int(bad, v)) << bad;
}

TEST(IsValidUtf8, RejectsOverlongsSurrogatesAndTruncation) {
  EXPECT_TRUE(is_valid_utf8("plain 中文 \xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE4\xBA", "\xF4\x90\x80\x80", "\xFF"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

TEST(AppendUtf8, EveryLengthOfTheEncoding) {
  std::string out;
  for (char32_t cp : {U'$', U'\u00A2', U'\u20AC', U'\U00010348', U'\U0010FFFF'})
    append_utf8(out, cp);
  EXPECT_EQ(out, "$\xC2\xA2\xE2\x82\xAC\xF0\x90\x8D\x88\xF4\x8F\xBF\xBF");
  EXPECT_TRUE(is_valid_utf8(out));
}

// Each byte that starts no valid sequence is one U+FFFD; the bytes after it are read anew.
TEST(Utf8ToU32, MalformedBytesAndRoundTrip) {
  struct Case {
    std::string in;
    std::u32string out;
  };
  const std::vector<Case> cases = {
      {"a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", U"a\u00E9\u4E2D\U0001F600"},
      {"\x80z", U"\uFFFDz"},                              // stray continuation byte
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                      // overlong "/"
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE4\xB8", U"\uFFFD\uFFFD"},                      // cut short
      {"\xF8\x41", U"\uFFFDA"},                           // no such lead byte
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_to_u32(c.in), c.out) << c.in;
  EXPECT_EQ(u32_to_utf8(utf8_to_u32(cases[0].in)), cases[0].in);
}

}  // namespace
}  // namespace app
