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
