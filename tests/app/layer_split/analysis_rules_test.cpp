// Pure rules of the analysis: the field lookup of the gateway's answer and safe layer ids.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/layer_split/layer_split.h"

namespace {

using app::layer_split::_analysis_field;
using nlohmann::json;

TEST(AnalysisField, FirstKeyThenNestedInOrderThenListItems) {
  struct Case {
    json answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"route", "r1"}, {"route_name", "r2"}}, "r1"},
      {{{"route", "  "}, {"provider_route", "r3"}}, "r3"},          // blank texts do not count
      {{{"route", 5}, {"data", {{"route", "nested"}}}}, "nested"},  // only texts count
      {{{"metadata", {{"route", "late"}}}, {"result", {{"route_name", "early"}}}}, "early"},
      {{{"output", json::array({json::object(), {{"route", "item"}}})}}, "item"},
      {json::array({{{"x", 1}}, {{"meta", {{"route", "list"}}}}}), "list"},
      {{{"data", {{"data", {{"route", "deep"}}}}}}, "deep"},
      {"route", ""},
      {json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    EXPECT_EQ(_analysis_field(c.answer, {"route", "route_name", "provider_route"}), c.expected);
  }
}

TEST(SafeLayerId, KeepsFileNameCharactersOnly) {
  using app::layer_split::safe_layer_id;
  EXPECT_EQ(safe_layer_id("title-1_a"), "title-1_a");
  EXPECT_EQ(safe_layer_id("../etc/passwd"), "___etc_passwd");
  EXPECT_EQ(safe_layer_id("主标题"), "___");  // one "_" per character, not per byte
  EXPECT_EQ(safe_layer_id(""), "layer");
  EXPECT_EQ(safe_layer_id(std::string(70, 'a')), std::string(60, 'a'));
}

}  // namespace
