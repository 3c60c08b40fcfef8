// Running scripts through the stand-in osascript: the argument vector, the Photoshop
// look-up, results, classified failures and the time-out.
#include "app/script_agent/jsx_exec.h"

#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/script_agent/standin.h"
#include "support/scoped_env.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace app::script_agent;
using testsupport::ScopedEnv;

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : standin_.env()) envs_.push_back(std::make_unique<ScopedEnv>(k, v));
  }
  script_test::StandIn standin_;
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

TEST(PhotoshopAppName, NewestOfBothLayoutsByName) {
  testsupport::TempDir temp;
  fs::path apps = temp.path();
  EXPECT_EQ(photoshop_app_name(apps), std::nullopt);
  EXPECT_EQ(photoshop_app_name(apps / "missing"), std::nullopt);
  fs::create_directories(apps / "Adobe Photoshop 2025" / "Adobe Photoshop 2025.app");
  fs::create_directories(apps / "Adobe Photoshop 2025" / "Uninstall.txt");
  EXPECT_EQ(photoshop_app_name(apps), "Adobe Photoshop 2025");
  fs::create_directories(apps / "Adobe Photoshop 2026.app");
  fs::create_directories(apps / "Adobe Photoshop Lightroom" / "Adobe Lightroom.app");
  fs::create_directories(apps / "Adobe Illustrator 2030.app");
  // "Adobe Lightroom" sorts before the Photoshop names: the newest Photoshop still wins.
  EXPECT_EQ(photoshop_app_name(apps), "Adobe Photoshop 2026");
}

TEST(AppleScript, FiveLinesWithTheNameEscaped) {
  EXPECT_EQ(applescript_for("Adobe Photoshop 2026"),
            "on run argv\n  tell application \"Adobe Photoshop 2026\"\n"
            "    return do JavaScript (item 1 of argv)\n  end tell\nend run\n");
  EXPECT_NE(applescript_for("A \"q\" \\b").find("tell application \"A \\\"q\\\" \\\\b\""),
            std::string::npos);
}

TEST_F(ExecTest, ScriptTextTravelsAsOneArgumentAndItsResultComesBack) {
  std::string code =
      "var s = \"引号 \\\" ' 和\\n换行\";\n(function(){ return '  ' + s + '  '; })()";
  auto r = _exec_jsx(code, 20);
  EXPECT_EQ(r.status, 200) << r.payload.dump();
  EXPECT_EQ(r.payload["output"], "引号 \" ' 和\n换行");
  EXPECT_EQ(r.payload["app"], "Adobe Photoshop 2026");
  auto calls = standin_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], json({"-e", applescript_for("Adobe Photoshop 2026"), "--", code}));
  EXPECT_EQ(calls[0]["app"], "Adobe Photoshop 2026");
}

TEST_F(ExecTest, ErrorMarkerAndFailedRunsAreClassified) {
  standin_.open_document({{"active", nullptr}, {"layers", json::array()}});
  auto r = _exec_jsx("'ERROR::找不到文字图层：主标题'", 20);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.payload["ok"], false);
  EXPECT_EQ(r.payload["error_code"], "layer_not_found");
  EXPECT_EQ(r.payload["error"], "找不到图层：主标题");
  EXPECT_EQ(r.payload["action"], "select_layer");
  EXPECT_EQ(r.payload["raw"], "ERROR::找不到文字图层：主标题");

  // An uncaught error: osascript fails and its standard error is the detail.
  r = _exec_jsx("throw new Error('颜色格式不正确：#12abZZ')", 20);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.payload["error_code"], "unknown");
  EXPECT_NE(r.payload["raw"].get<std::string>().find("颜色格式不正确：#12abZZ"), std::string::npos);

  struct Case {
    json state;
    std::string code, raw;
  } cases[] = {
      {{{"mode", "fail"}, {"stderr", "  execution error: 连接无效 (-609)\n"}},
       "ps_connection_lost",
       "execution error: 连接无效 (-609)"},
      {{{"mode", "fail"}, {"stdout", "Photoshop 未启动\n"}}, "ps_not_running", "Photoshop 未启动"},
      {{{"mode", "fail"}, {"exit", 3}}, "unknown", "osascript 退出码 3"},
  };
  for (const auto& c : cases) {
    standin_.set_state(c.state);
    r = _exec_jsx("1", 20);
    EXPECT_EQ(r.status, 502) << c.raw;
    EXPECT_EQ(r.payload["error_code"], c.code) << c.raw;
    EXPECT_EQ(r.payload["raw"], c.raw);
  }
}

TEST_F(ExecTest, TimeOutAndMissingPrograms) {
  standin_.set_state({{"mode", "hang"}});
  auto r = _exec_jsx("1", 0.3);
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.payload, json({{"error", "Photoshop 执行脚本超时，请检查脚本是否卡在弹窗或死循环"}}));

  {
    ScopedEnv none("ZELVOR_TEST_APPLICATIONS_DIR", (standin_.root() / "empty").string());
    r = _exec_jsx("1", 5);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.payload, json({{"error", "未找到已安装的 Adobe Photoshop"}}));
  }
  ScopedEnv missing("ZELVOR_TEST_OSASCRIPT", (standin_.root() / "no-osascript").string());
  r = _exec_jsx("1", 5);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.payload["error"].get<std::string>().find("no-osascript"), std::string::npos);
}

}  // namespace
