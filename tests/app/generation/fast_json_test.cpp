#include "app/generation/detail/fast_json.h"

#include <gtest/gtest.h>

namespace app::generation::detail {
namespace {

using nlohmann::json;

TEST(FastJson, GivesWhatNlohmannGivesOrDeclines) {
  // Well-formed answers: the same value and the same number kinds.
  for (
      const char* text :
      {R"({"data": [{"b64_json": "QUJD", "n": 3, "neg": -2, "f": 1.5e3, "big": 18446744073709551615}]})",
       R"({"a": 1, "a": 2})", R"(["\u00e9\u4e2d\n\"", true, false, null, 0.1])", R"(  "text"  )",
       R"({"名": {"嵌套": [[], {}]}})", "12345678901234567890123"}) {
    auto fast = parse_json_fast(text);
    ASSERT_TRUE(fast.has_value()) << text;
    json reference = json::parse(text);
    EXPECT_EQ(*fast, reference) << text;
    EXPECT_EQ(fast->dump(), reference.dump()) << text;
  }
  // Anything else is left to nlohmann::json (and its error texts).
  for (std::string text :
       {std::string(R"({"a": )"), std::string("{} x"), std::string("[1,]"),
        std::string("{\"a\": 1}\0junk", 12), std::string("NaN"), std::string(R"(["\ud66d\ude00"])"),
        std::string(R"(["\ud83d\ude00"])"), std::string(300, '[') + std::string(300, ']')}) {
    EXPECT_FALSE(parse_json_fast(text).has_value()) << text.substr(0, 20);
  }
}

}  // namespace
}  // namespace app::generation::detail
