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

TEST(Json, MemberReadersOfLooselyTypedBodies) {
  const json body = {{"yes", "x"}, {"no", 0},     {"null", nullptr}, {"n", 2.5},
                     {"i", 7},     {"t", " 12 "}, {"b", true},       {"list", {1, "a"}}};
  EXPECT_TRUE(app::flag_member(body, "yes"));
  EXPECT_FALSE(app::flag_member(body, "no", true));   // present: its own value
  EXPECT_TRUE(app::flag_member(body, "null", true));  // null counts as missing
  EXPECT_TRUE(app::flag_member(body, "absent", true));
  EXPECT_FALSE(app::flag_member(json::array({1}), "yes"));  // not an object

  struct Text {
    const char* key;
    std::string scalar, any;
  };
  const Text texts[] = {{"yes", "x", "x"},     {"n", "2.5", "2.5"},       {"i", "7", "7"},
                        {"b", "", "true"},     {"null", "", ""},          {"absent", "", ""},
                        {"t", " 12 ", " 12 "}, {"list", "", R"([1,"a"])"}};
  for (const auto& t : texts) {
    EXPECT_EQ(app::scalar_member(body, t.key), t.scalar) << t.key;
    EXPECT_EQ(app::text_member(body, t.key), t.any) << t.key;
    if (t.scalar.empty()) {
      EXPECT_EQ(app::string_member(body, t.key), "") << t.key;
    }
  }
  // Invalid UTF-8 inside a value is replaced, never thrown on.
  EXPECT_EQ(app::json_text(json::array({std::string("a\xff")})), "[\"a\xEF\xBF\xBD\"]");
}

TEST(Json, NumbersFromNumbersAndNumericTexts) {
  const double none = -12345;  // stands for "nothing" in the table
  struct Case {
    json value;
    double expected;
    double max_magnitude = app::kAnyMagnitude;
  };
  const Case cases[] = {
      {2.5, 2.5},
      {-7, -7},
      {" 12.5 ", 12.5},
      {"1e3", 1000},
      {"0x10", 16},
      {"1e-400", 0},  // below the smallest double: its nearest value
      {"1e400", none},
      {"inf", none},
      {"nan", none},
      {"12px", none},
      {"", none},
      {"  ", none},
      {true, none},
      {nullptr, none},
      {json::array({1}), none},
      {1e12, 1e12, 1e12},
      {"-1e12", -1e12, 1e12},
      {1.5e12, none, 1e12},
      {"-2e12", none, 1e12},
  };
  for (const auto& c : cases) {
    const std::optional<double> got = app::json_number(c.value, c.max_magnitude);
    EXPECT_EQ(got.value_or(none), c.expected) << c.value;
    EXPECT_EQ(app::number_member(json{{"k", c.value}}, "k", c.max_magnitude), got) << c.value;
  }
  EXPECT_EQ(app::number_member(json::object(), "k"), std::nullopt);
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
