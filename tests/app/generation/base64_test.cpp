#include "app/generation/base64.h"

#include <vector>

#include <gtest/gtest.h>

namespace app::generation {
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
}

}  // namespace
}  // namespace app::generation
