// The bridge end to end: the real server process, and the plug-in simulator (Node
// with the `ws` package) as Photoshop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/process.h"
#include "support/server_process.h"
#include "ws_test_client.h"

namespace {

using nlohmann::json;
using testsupport::ChildProcess;
using testsupport::HeldPort;
using testsupport::ServerProcess;

class BridgeProcess : public testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ServerProcess>();
    json status = api_json("GET", "/api/bridge/status");
    ASSERT_EQ(status["bridge_ready"], true) << status;
    http_port = status["bridge_port"];
    ws_port = status["ws_port"];
    ASSERT_TRUE(server_line("[bridge-ws] WebSocket server listening on 127.0.0.1:" +
                            std::to_string(ws_port)));
  }

  // Starts the simulator with `args` and waits until it has registered.
  std::unique_ptr<ChildProcess> start_simulator(std::vector<std::string> args) {
    std::vector<std::string> argv = {testsupport::node_path(),
                                     bridgetest::simulator_path(),
                                     "--http-port",
                                     std::to_string(http_port),
                                     "--ws-port",
                                     std::to_string(ws_port)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto sim = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, false);
    EXPECT_TRUE(sim->wait_for_line("SIM READY")) << sim->stderr_text();
    return sim;
  }

  testsupport::HttpReply api(const std::string& method, const std::string& path,
                             const std::string& body = "") {
    return server->request(method, path, body);
  }
  json api_json(const std::string& method, const std::string& path, const std::string& body = "") {
    return json::parse(api(method, path, body).body);
  }
  // POST /api/bridge/command.
  testsupport::HttpReply command(const json& body) {
    const std::string text = body.dump();
    const std::string raw =
        "POST /api/bridge/command HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    return testsupport::send_raw(server->port(), raw, 25000);
  }
  std::optional<std::string> server_line(const std::string& needle, int ms = 2000) {
    return server->process().wait_for_line(needle, std::chrono::milliseconds(ms));
  }

  std::unique_ptr<ServerProcess> server;
  int http_port = 0;
  int ws_port = 0;
};

TEST_F(BridgeProcess, PushedCommandIsAnsweredThroughTheCommandRoute) {
  testsupport::TempDir dir;
  const std::string png = dir.path() + "/结果 1.png";
  std::ofstream(png, std::ios::binary) << std::string(1234, 'p');
  auto sim = start_simulator({"--device-id", "mac-1", "--plugin-version", "0.9.2"});

  json status = api_json("GET", "/api/bridge/status");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["photoshop_connected"], true);
  EXPECT_EQ(status["photoshop"]["device_id"], "mac-1");
  EXPECT_EQ(status["photoshop"]["plugin_version"], "0.9.2");
  EXPECT_EQ(status["bridge_error"], "");
  EXPECT_TRUE(server_line("[bridge-ws] Client connected: 127.0.0.1:"));

  auto reply = command({{"type", "import-results"},
                        {"payload", {{"file_paths", {png}}, {"target", "new-document"}}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  json result = json::parse(reply.body)["result"];
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["received_via"], "ws");
  EXPECT_EQ(result["type"], "import-results");
  EXPECT_EQ(result["payload"]["target"], "new-document");
  EXPECT_EQ(result["files"][png]["size"], 1234);
  EXPECT_EQ(result["files"][png]["content_type"], "image/png");
  EXPECT_TRUE(sim->wait_for_line(" import-results via=ws"));
  // Delivered by push: nothing waits for the poll.
  auto next = testsupport::http_request(http_port, "GET", "/bridge/commands/next");
  EXPECT_EQ(json::parse(next.body)["command"], nullptr);
}

TEST_F(BridgeProcess, PollOnlySimulatorGetsTheCommandByPoll) {
  auto sim = start_simulator({"--mode", "poll"});
  EXPECT_EQ(api_json("GET", "/api/bridge/status")["connected"], true);
  auto reply = command({{"type", "list-layers"}, {"payload", {{"document_id", 3}}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  json result = json::parse(reply.body)["result"];
  EXPECT_EQ(result["received_via"], "poll");
  EXPECT_EQ(result["payload"], json({{"document_id", 3}}));
}

TEST_F(BridgeProcess, PluginFailuresAnswer502WithTheirTextAndDetails) {
  {
    auto sim = start_simulator({"--answer", "fail", "--error", "文档已关闭"});
    auto reply = command({{"type", "set-text-layer"}});
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(json::parse(reply.body), json({{"error", "文档已关闭"}, {"details", nullptr}}));
    auto line = server_line(" -> 502 error=文档已关闭 details=null");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("[bridge] cmd=set-text-layer id=", 0), 0u);
  }
  auto sim =
      start_simulator({"--answer", "fail", "--error", "", "--details", R"({"stage":"open"})"});
  auto reply = command({{"type", "open-psd"}});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(json::parse(reply.body),
            json({{"error", "Photoshop 插件执行失败"}, {"details", {{"stage", "open"}}}}));
}

TEST_F(BridgeProcess, FileTheCommandDidNotNameIsRefusedToThePlugin) {
  auto sim = start_simulator({});
  auto reply = command({{"type", "import-results"}, {"payload", {{"file_path", "/no/such.png"}}}});
  EXPECT_EQ(reply.status, 502);
  json body = json::parse(reply.body);
  EXPECT_EQ(body["error"], "无法读取本地结果文件：/no/such.png");
  EXPECT_EQ(body["details"]["stage"], "fetch");
  auto refused = testsupport::http_request(http_port, "GET", "/bridge/file?path=/etc/hosts");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(json::parse(refused.body)["error"],
            "无法读取本地结果文件：该文件未由工作台授权给 Photoshop");
}

TEST_F(BridgeProcess, ConcurrentCommandsEachGetTheirOwnResult) {
  auto sim = start_simulator({"--quiet"});
  constexpr int kThreads = 8, kPerThread = 10;
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int token = t * 1000 + i;
        auto reply =
            api("POST", "/api/bridge/command",
                json({{"type", "set-text-layer"}, {"payload", {{"token", token}}}}).dump());
        if (reply.status == 200 && json::parse(reply.body)["result"]["payload"]["token"] == token)
          ++matched;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(matched.load(), kThreads * kPerThread);
}

TEST_F(BridgeProcess, MissingTypeIs400AndQueuesNothing) {
  for (const char* body : {"{}", R"({"type":""})", R"({"payload":{"file_path":"a.png"}})"}) {
    auto reply = api("POST", "/api/bridge/command", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(json::parse(reply.body), json({{"error", "缺少 type 参数"}}));
  }
  auto next = testsupport::http_request(http_port, "GET", "/bridge/commands/next");
  EXPECT_EQ(json::parse(next.body)["command"], nullptr);
  EXPECT_FALSE(server->process().wait_for_line("[bridge] cmd=", std::chrono::milliseconds(0)));
}

TEST(BridgeProcessRestOnly, TakenWebSocketPortMeansRestOnlyMode) {
  HeldPort ws;
  const int http_port = testsupport::free_port();
  ServerProcess server({.env = {{"ZELVOR_BRIDGE_PORT", std::to_string(http_port)},
                                {"ZELVOR_BRIDGE_WS_PORT", std::to_string(ws.port())}}});
  const std::string error = "WebSocket 桥接端口 " + std::to_string(ws.port()) + " 绑定失败";
  EXPECT_TRUE(server.process().wait_for_line(
      "[bridge-ws] Cannot bind 127.0.0.1:" + std::to_string(ws.port()) + ": "));
  EXPECT_TRUE(server.process().wait_for_line("[server] Bridge init failed: " + error));
  EXPECT_EQ(json::parse(server.request("GET", "/api/bridge/status").body),
            json({{"connected", false},
                  {"photoshop_connected", false},
                  {"workflow", "gpt-image"},
                  {"open_requested_at", 0},
                  {"focus_requested_at", 0},
                  {"bridge_port", 0},
                  {"ws_port", 0},
                  {"bridge_ready", false},
                  {"bridge_error", error}}));
  auto reply = server.request("POST", "/api/bridge/command", R"({"type":"open-psd"})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(json::parse(reply.body), json({{"error", "Bridge 未连接"}}));
  // The HTTP half was stopped again: nothing answers on the bridge port.
  EXPECT_EQ(testsupport::http_request(http_port, "GET", "/health").status, 0);
}

TEST(BridgeProcessRestOnly, TakenHttpPortMeansRestOnlyMode) {
  HeldPort http;
  ServerProcess server({.env = {{"ZELVOR_BRIDGE_PORT", std::to_string(http.port())}}});
  json status = json::parse(server.request("GET", "/api/bridge/status").body);
  EXPECT_EQ(status["bridge_ready"], false);
  EXPECT_FALSE(status["bridge_error"].get<std::string>().empty());
  EXPECT_TRUE(server.process().wait_for_line("[server] Bridge init failed: " +
                                             status["bridge_error"].get<std::string>()));
  EXPECT_EQ(server.request("POST", "/api/bridge/command", R"({"type":"x"})").status, 503);
}

TEST(BridgeProcessSelftest, BridgeComponentLoads) {
  testsupport::TempDir data;
  ChildProcess p({testsupport::server_path(), "--selftest-import", "app.bridge"},
                 {{"ZELVOR_APP_DATA_DIR", data.path()},
                  {"ZELVOR_BRIDGE_PORT", std::to_string(testsupport::free_port())},
                  {"ZELVOR_BRIDGE_WS_PORT", std::to_string(testsupport::free_port())}},
                 false);
  EXPECT_EQ(p.wait_exit(), 0);
  ASSERT_FALSE(p.lines().empty());
  EXPECT_EQ(p.lines().back(), "OK");
}

}  // namespace
