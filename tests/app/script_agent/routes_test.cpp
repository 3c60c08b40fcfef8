// The script routes through the real server process: the library, running scripts
// through the stand-in osascript, and 501 where application scripting is absent.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/script_agent/standin.h"
#include "support/server_process.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ServerProcess;

struct Answer {
  int status;
  json body;
};

Answer call(const ServerProcess& server, const std::string& method, const std::string& target,
            const json& body = nullptr) {
  auto reply = server.request(method, target, body.is_null() ? "" : body.dump());
  return {reply.status, reply.body.empty() ? json() : json::parse(reply.body)};
}

TEST(ScriptRoutes, LibraryRoundTripThroughTheProcess) {
  ServerProcess server;
  auto saved = call(server, "POST", "/api/script/save", {{"name", "a/b c"}, {"code", "1+1"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body["name"], "a_b_c");
  fs::path dir = fs::path(server.data_dir()) / "scripts";
  EXPECT_EQ(saved.body["path"], (dir / "a_b_c.jsx").string());

  auto list = call(server, "GET", "/api/script/list");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["dir"], dir.string());
  ASSERT_EQ(list.body["scripts"].size(), 1u);
  EXPECT_EQ(list.body["scripts"][0]["name"], "a_b_c");

  auto read = call(server, "POST", "/api/script/read", {{"path", saved.body["path"]}});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, json({{"code", "1+1"}, {"name", "a_b_c"}}));

  EXPECT_EQ(call(server, "POST", "/api/script/save", {{"name", "x"}}).body,
            json({{"error", "脚本内容为空"}}));
  // The file system counts bytes: 66 CJK characters (198 bytes) fit, 80 (240) do not, and
  // the refusal comes before anything is written.
  std::string name66, name80;
  for (int i = 0; i < 66; ++i) name66 += "图";
  for (int i = 0; i < 80; ++i) name80 += "图";
  EXPECT_EQ(call(server, "POST", "/api/script/save", {{"name", name66}, {"code", "1"}}).status,
            200);
  auto refused = call(server, "POST", "/api/script/save", {{"name", name80}, {"code", "1"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"],
            "脚本名称太长：最多 200 个字节（约 66 个汉字），请缩短名称后再保存");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 2u);  // a_b_c.jsx and the 66-character one
  EXPECT_EQ(call(server, "POST", "/api/script/read", {{"path", "/etc/passwd"}}).status, 400);
}

TEST(ScriptRoutes, ScriptEditorWorkflowSavesBeforeSayingSo) {
  ServerProcess server;
  auto r = call(server, "POST", "/api/generate",
                {{"workflow", "script-editor"}, {"name", "主图/改价"}, {"code", "1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  fs::path file = fs::path(server.data_dir()) / "scripts" / "主图_改价.jsx";
  EXPECT_EQ(r.body, json({{"status", "saved"},
                          {"message", "脚本已保存"},
                          {"name", "主图_改价"},
                          {"path", file.string()}}));
  EXPECT_TRUE(fs::is_regular_file(file));
  r = call(server, "POST", "/api/generate", {{"workflow", "script-editor"}, {"name", "空"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json({{"error", "脚本内容为空"}}));
  EXPECT_FALSE(r.body.contains("task_id"));
}

TEST(ScriptRoutes, RunNeedsApplicationScripting) {
  ServerProcess server(ServerProcess::Options{.env = {{"ZELVOR_TEST_OSASCRIPT", ""}}});
  for (const char* route : {"/api/script/run", "/api/script/run-generated"}) {
    auto r = call(server, "POST", route, {{"code", "1"}});
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body,
              json({{"error", "脚本执行目前仅支持 macOS（需通过 Adobe AppleScript 通道）"}}));
    EXPECT_EQ(call(server, "POST", route, {{"code", "  "}}).body,
              json({{"error", "脚本内容为空"}}));
  }
}

TEST(ScriptRoutes, RunThroughTheStandIn) {
  script_test::StandIn standin;
  ServerProcess server(ServerProcess::Options{.env = standin.env()});
  for (const char* route : {"/api/script/run", "/api/script/run-generated"}) {
    auto r = call(server, "POST", route, {{"code", "'  完成  '"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json({{"output", "完成"}, {"app", "Adobe Photoshop 2026"}}));
  }
  auto r = call(server, "POST", "/api/script/run", {{"code", "'ERROR::不是文字图层'"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error_code"], "layer_not_text");

  standin.set_state({{"mode", "hang"}});
  r = call(server, "POST", "/api/script/run", {{"code", "1"}, {"timeout", 0.3}});
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(call(server, "POST", "/api/script/run", {{"code", "1"}, {"timeout", -1}}).body,
            json({{"error", "超时时间 timeout 必须是大于 0 的秒数"}}));
  EXPECT_EQ(call(server, "POST", "/api/script/run", {{"code", "1"}, {"timeout", "x"}}).status, 400);
}

}  // namespace
