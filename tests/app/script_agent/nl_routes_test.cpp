// The agent routes through the real server process, the fake OpenAI-compatible provider
// over TLS and the stand-in osascript: the layer list reaches the model, the answer
// becomes a script that runs, failures keep the key redacted.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/script_agent/agent.h"
#include "app/script_agent/recording_provider.h"
#include "app/script_agent/standin.h"
#include "support/server_process.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ServerProcess;

constexpr const char* kKey = "sk-agent-test-key-0123456789";

struct Answer {
  int status;
  json body;
};

class AgentRoutes : public ::testing::Test {
 protected:
  void SetUp() override { provider_ = std::make_unique<script_test::RecordingProvider>(root()); }
  fs::path root() const { return temp_.path(); }
  fs::path registry() const { return root() / "models.json"; }
  void write_registry(const std::string& text) const { std::ofstream(registry()) << text; }
  void write_registry(const json& entries) const { write_registry(entries.dump(2)); }
  json entry(const std::string& id) const {
    return {
        {"id", id}, {"name", "助手"}, {"url", provider_->base_url() + "/v1/"}, {"apiKey", kKey}};
  }
  // A back end using the registry and the fake's CA, with the stand-in when `macos`.
  void start(bool macos) {
    auto env = macos ? standin_.env() : std::map<std::string, std::string>{};
    env["OMBRIX_MODELS_FILE"] = registry().string();
    env["ZELVOR_CA_BUNDLE"] = provider_->certs().ca_pem;
    env["HOME"] = root().string();
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.env = env});
  }
  Answer call(const std::string& method, const std::string& target, const json& body = nullptr) {
    auto reply = server_->request(method, target, body.is_null() ? "" : body.dump());
    return {reply.status, reply.body.empty() ? json() : json::parse(reply.body)};
  }
  std::vector<json> recorded() const { return provider_->recorded(); }
  std::string server_output() {
    std::string all = server_->process().stderr_text();
    for (const auto& l : server_->process().lines()) all += l + "\n";
    return all;
  }

  testsupport::TempDir temp_;
  std::unique_ptr<script_test::RecordingProvider> provider_;
  script_test::StandIn standin_;
  std::unique_ptr<ServerProcess> server_;
};

json poster() {
  auto text = [](int id, const char* name, const char* t) {
    return json{{"id", id}, {"name", name}, {"kind", "text"}, {"text", t}, {"color", "000000"}};
  };
  return {{"active", 4},
          {"layers",
           {{{"id", 1},
             {"name", "文案"},
             {"kind", "group"},
             {"layers", {text(2, "主标题", "夏日上新"), text(3, "价格", "¥129")}}},
            {{"id", 4}, {"name", "背景"}, {"kind", "pixel"}}}}};
}

TEST_F(AgentRoutes, LayerListReachesTheModelAndTheScriptRuns) {
  write_registry(json::array({entry("other-model"), entry("agent-answer")}));
  standin_.open_document(poster());
  start(true);
  const std::string request =
      "把主标题改成金色\nANSWER:```json\n[{\"action\":\"改颜色\",\"layer\":\"主标题\",\"color\":"
      "\"金色\"},{\"action\":\"delete_layer\",\"layer\":\"背景\"}]\n```";
  auto r = call("POST", "/api/script/nl",
                {{"request", "  "}, {"prompt", request}, {"model", "agent-answer"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string hint = "用户当前选中的图层：背景；其余文字图层：主标题＝夏日上新、价格＝¥129";
  EXPECT_EQ(r.body["layer_hint"], hint);
  EXPECT_EQ(r.body["layer_warning"], "");
  EXPECT_EQ(r.body["model_used"], "llm");
  EXPECT_EQ(r.body["actions"], json::parse(R"([{"action":"set_fill","layer":"主标题","text":"",
      "color":"金色","name":""}])"));
  EXPECT_EQ(r.body["rollback_hint"], "可回滚：本次改动的图层 = 主标题");

  auto sent = recorded();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(sent[0]["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(sent[0]["body"]["model"], "agent-answer");
  EXPECT_EQ(sent[0]["body"]["max_tokens"], 1024);
  EXPECT_EQ(sent[0]["body"]["temperature"], 0.1);
  EXPECT_EQ(sent[0]["body"]["messages"],
            json::array({{{"role", "system"}, {"content", app::script_agent::system_prompt()}},
                         {{"role", "user"},
                          {"content", request +
                                          "\n\n【当前 PSD 文字图层清单（真实图层名＝当前文字内容，"
                                          "layer 字段优先从中精确选取）】\n" +
                                          hint}}}));

  auto run = call("POST", "/api/script/run-generated", {{"code", r.body["code"]}});
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.body["output"], "改动图层: L:主标题（已备份，可回滚）");
  EXPECT_EQ(standin_.state()["document"]["layers"][0]["layers"][0]["color"], "FFD700");
  EXPECT_EQ(server_output().find(kKey), std::string::npos);
}

TEST_F(AgentRoutes, RefusalsAndFailuresKeepTheKeyRedacted) {
  start(false);
  EXPECT_EQ(call("POST", "/api/script/nl", {{"request", " "}}).body,
            json({{"error", "指令不能为空"}}));
  auto r = call("POST", "/api/script/nl", {{"request", "改价格"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"],
            "AI 模型还没配置好：未找到模型注册表（~/.ombrix/models.json）。请在 Ombrix "
            "的模型设置里添加模型后重试。");

  write_registry(json::array({entry("fail-json")}));
  r = call("POST", "/api/script/nl", {{"request", "改价格"}});
  EXPECT_EQ(r.status, 500);
  const std::string text = r.body["error"];
  EXPECT_EQ(text.rfind("模型 fail-json 请求失败：Incorrect API key provided: ", 0), 0u) << text;
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;

  // Off macOS no probe runs: the model gets the request alone, and no answer is no action.
  write_registry(json::array({entry("agent-answer")}));
  r = call("POST", "/api/script/nl", {{"request", "随便聊聊"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json({{"actions", json::array()},
                          {"code", ""},
                          {"rollback_hint", ""},
                          {"model_used", "llm"},
                          {"layer_hint", ""},
                          {"layer_warning", ""}}));
  EXPECT_TRUE(standin_.calls().empty());
  EXPECT_EQ(recorded().back()["body"]["messages"][1]["content"], "随便聊聊");
  EXPECT_EQ(server_output().find(kKey), std::string::npos);
}

TEST_F(AgentRoutes, ModelsListUsableEntries) {
  start(false);
  EXPECT_EQ(call("GET", "/api/script/models").body, json({{"models", json::array()}}));
  write_registry(json::parse(R"([{"id":"a","name":"模型 A","url":"https://x"},
      {"id":"b","url":"  "}, {"id":7,"url":"https://y"}, "text", {"id":"c","name":"","url":"https://z"}])"));
  EXPECT_EQ(
      call("GET", "/api/script/models").body["models"],
      json::parse(R"([{"id":"a","name":"模型 A"},{"id":"7","name":"7"},{"id":"c","name":"c"}])"));
  // Cut off inside the key: the parser quotes what it last read.
  write_registry(std::string("[{\"id\": \"a\", \"apiKey\": \"") + kKey);
  auto r = call("GET", "/api/script/models");
  EXPECT_EQ(r.status, 500);
  const std::string damaged = registry().string() +
                              " 已损坏，不是有效的 JSON。请在 Ombrix 的模型设置里重新保存模型，"
                              "或修正这个文件后重试（第 1 行第 ";
  EXPECT_EQ(r.body["error"].get<std::string>().rfind("模型注册表读取失败：" + damaged, 0), 0u)
      << r.body;
  EXPECT_EQ(r.body.dump().find("agent-test-key"), std::string::npos) << r.body;
  // The agent says the same of the same file: it is there, and damaged, not missing.
  r = call("POST", "/api/script/nl", {{"request", "改价格"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"].get<std::string>().rfind("AI 模型还没配置好：模型注册表 " + damaged, 0),
            0u)
      << r.body;
  EXPECT_EQ(r.body.dump().find("agent-test-key"), std::string::npos) << r.body;
}

}  // namespace
