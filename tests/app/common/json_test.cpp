#include "app/common/json.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(Json, TruthyReadsLooselyTypedYesNo) {
  const std::pair<json, bool> cases[] = {
      {json(), false},
      {false, false},
      {true, true},
      {0, false},
      {0.0, false},
      {-1, true},
      {0.5, true},
      {"", false},
      {"false", true},
      {json::array(), false},
      {json::array({0}), true},
      {json::object(), false},
      {{{"a", 1}}, true},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(app::json_truthy(value), expected) << value;
}

}  // namespace

namespace {

TEST(Json, LimitsCountNestingAndElementsOutsideStrings) {
  const app::JsonLimits limits{3, 6};
  struct Case {
    std::string text;
    int refused;  // 0 passes, 1 too deep, 2 too many elements
  };
  const Case cases[] = {
      {"[[[]]]", 0},
      {"[[[[]]]]", 1},
      {"[[],[],[]]", 0},  // 4 opened + 2 commas
      {"[[],[],[],[]]", 2},
      {R"(["[[[[", "{{{{,,,,"])", 0},  // brackets and commas inside strings
      {R"(["\"[[[[\\", [[]]])", 0},    // an escaped quote does not end the string
      {R"(["\\", [[[]]]])", 1},        // an escaped backslash does
      {R"(["a\\\"[[[[", [[]]])", 0},   // three backslashes: the quote is escaped
      {R"(["a\\\\", [[[]]]])", 1},     // four: it is not
      {R"(["\"\\", [[[]]]])", 1},      // after an escaped quote, an escaped backslash
      {R"([["[[[[)", 0},               // a string never closed hides the rest
      {"]]]]][[[]]]", 0},              // stray closers never go below zero
      {"", 0},
  };
  for (const auto& c : cases) {
    int got = 0;
    try {
      app::check_json_limits(c.text, limits);
    } catch (const app::JsonLimitError& e) {
      got = e.too_deep() ? 1 : 2;
      EXPECT_EQ(e.code(), app::ErrorCode::kInvalidInput);
    }
    EXPECT_EQ(got, c.refused) << c.text;
  }
}

TEST(Json, ParsersRefuseDeepTextsBeforeBuildingThem) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  try {
    app::parse_json(deep);
    FAIL() << "parsed";
  } catch (const app::JsonLimitError& e) {
    EXPECT_EQ(e.user_text(), "JSON 嵌套超过 512 层");
    EXPECT_EQ(e.request_text(), "请求内容嵌套过深：JSON 最多 512 层");
  }
  EXPECT_TRUE(app::parse_json_or_discarded(deep).is_discarded());
  EXPECT_TRUE(app::parse_json_or_discarded("{").is_discarded());
  const std::string edge = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(app::parse_json(edge).is_array());
  try {
    app::parse_json("[" + std::string(200000, ',') + "]", app::kBodyJsonLimits);
    FAIL() << "parsed";
  } catch (const app::JsonLimitError& e) {
    EXPECT_EQ(e.request_text(), "请求内容过大：JSON 最多 200000 个元素");
  }
}

}  // namespace
