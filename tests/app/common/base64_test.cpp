#include "app/common/base64.h"

#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(Base64, RoundTripAndStrictness) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(base64_decode_strict(base64_encode(s)), s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_FALSE(base64_decode_strict("Zm8"));
  EXPECT_FALSE(base64_decode_strict("Zm=8"));
  EXPECT_FALSE(base64_decode_strict("Zm8=Zm8="));
  EXPECT_FALSE(base64_decode_strict("Zm-_"));
  // Padding only at the very end, at most two, never before a letter; nothing outside the
  // alphabet ("é" is the two bytes C3 A9).
  for (const char* bad : {"====", "Z===", "=AAA", "AA=A", "AAA=AAAA", "Zg=\n", "éAA"}) {
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  }
  EXPECT_EQ(base64_decode_strict("Zg=="), "f");
  EXPECT_EQ(base64_decode_strict("AAAAZm8="), std::string("\0\0\0fo", 5));
}

}  // namespace
}  // namespace app
