#include "app/bridge/contract.h"

#include <gtest/gtest.h>

namespace app::bridge {
namespace {

using nlohmann::json;

TEST(Contract, OnlyOkExactlyFalseIsAFailure) {
  struct Case {
    json result;
    bool failure;
  } cases[] = {
      {{{"ok", false}}, true},       {{{"ok", true}}, false},    {{{"ok", 0}}, false},
      {{{"ok", nullptr}}, false},    {{{"ok", "false"}}, false}, {json::object(), false},
      {json::array({false}), false}, {json(false), false},
  };
  for (const auto& c : cases) EXPECT_EQ(result_is_failure(c.result), c.failure) << c.result;
}

TEST(Contract, FailureTextAndDetails) {
  EXPECT_EQ(result_error_text({{"ok", false}, {"error", "图层不存在"}}), "图层不存在");
  EXPECT_EQ(result_error_text({{"ok", false}, {"error", ""}}), "Photoshop 插件执行失败");
  EXPECT_EQ(result_error_text({{"ok", false}}), "Photoshop 插件执行失败");
  EXPECT_TRUE(result_details({{"ok", false}}).is_null());
  EXPECT_EQ(result_details({{"ok", false}, {"details", {{"stage", "open"}}}}),
            json({{"stage", "open"}}));
}

TEST(Contract, PayloadFilePathsTakeEveryNamedPath) {
  json payload = {{"layers", json::array({{{"file_path", "a.png"}}, "plain.png", {{"name", "x"}}})},
                  {"file_paths", json::array({"", "b.png"})},
                  {"file_path", "c.png"}};
  EXPECT_EQ(payload_file_paths(payload), (std::vector<std::string>{"b.png", "c.png", "a.png"}));
  EXPECT_TRUE(payload_file_paths({{"file_path", ""}}).empty());
  EXPECT_TRUE(payload_file_paths(json::array({"a.png"})).empty());
}

TEST(Contract, NormalizeResultTurnsEmptyValuesIntoAnEmptyObject) {
  for (const json& v : {json(), json(false), json(0), json(""), json::object(), json::array()})
    EXPECT_EQ(normalize_result(v), json::object()) << v;
  EXPECT_EQ(normalize_result({{"ok", true}}), json({{"ok", true}}));
  EXPECT_EQ(normalize_result("done"), json("done"));
}

}  // namespace
}  // namespace app::bridge
