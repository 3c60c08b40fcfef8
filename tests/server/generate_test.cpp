// The road of one generation through the real process: a signed-in session in
// config.ini, /api/generate, the fake gateway, files in 生成结果, the status route, and
// import-results through the bridge to the plug-in simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/clock.h"
#include "support/fake_gateway.h"
#include "support/http_client.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/server_process.h"

namespace {

using nlohmann::json;
using testsupport::ChildProcess;
using testsupport::FakeGateway;
using testsupport::ServerProcess;

class GenerateProcess : public testing::Test {
 protected:
  static void SetUpTestSuite() { gateway_ = new FakeGateway(); }
  static void TearDownTestSuite() { delete gateway_; }

  void SetUp() override {
    gateway_->reset();
    output_dir_ = data_.path() + "/输出";
    std::ofstream(data_.path() + "/config.ini")
        << "[settings]\nsession_token = tok-e2e-secret\ndevice_id = dev-e2e\noutput_dir = "
        << output_dir_ << "\n";
    ServerProcess::Options options;
    options.data_dir = data_.path();
    options.env = gateway_->env();
    options.env["ZELVOR_DIRECT_BASE_URL"] = gateway_->other_host_url();  // a second host name
    server_ = std::make_unique<ServerProcess>(options);
  }

  // A fresh server whose direct and gateway base addresses are these.
  void restart_with_bases(const std::string& direct, const std::string& gateway) {
    server_.reset();
    ServerProcess::Options options;
    options.data_dir = data_.path();
    options.env = gateway_->env();
    options.env["ZELVOR_DIRECT_BASE_URL"] = direct;
    options.env["ZELVOR_GATEWAY_BASE_URL"] = gateway;
    server_ = std::make_unique<ServerProcess>(options);
  }
  // The request log's lines.
  std::vector<json> request_log() {
    std::vector<json> lines;
    std::ifstream in(data_.path() + "/logs/generation-requests.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  json api(const std::string& method, const std::string& target, const json& body = nullptr,
           int* status = nullptr) {
    auto reply = server_->request(method, target, body.is_null() ? "" : body.dump());
    if (status) *status = reply.status;
    return json::parse(reply.body);
  }
  // Polls the status route until the job is no longer running.
  json wait_done(const std::string& id) {
    const double deadline = app::monotonic_seconds() + 20;
    json status;
    while (app::monotonic_seconds() < deadline) {
      status = api("GET", "/api/generate/status?task_id=" + id);
      if (status.value("status", "") != "running") return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "still running: " << status;
    return status;
  }

  static inline FakeGateway* gateway_ = nullptr;
  testsupport::TempDir data_;
  std::string output_dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(GenerateProcess, OneGenerationFromTheRouteToPhotoshop) {
  json started =
      api("POST", "/api/generate",
          {{"workflow", "gpt-image"}, {"prompt", "新品主图"}, {"count", 2}, {"size", "1536x1024"}});
  ASSERT_EQ(started["status"], "running") << started;
  json done = wait_done(started["task_id"]);
  ASSERT_EQ(done["status"], "completed") << done;
  EXPECT_FALSE(done.contains("body"));
  EXPECT_EQ(done["progress"]["stage"], "idle");

  const json& result = done["result"];
  EXPECT_EQ(result["output_dir"], output_dir_ + "/生成结果");
  ASSERT_EQ(result["paths"].size(), 2u);
  for (const auto& size : result["image_sizes"]) {
    EXPECT_TRUE(std::filesystem::exists(size["path"].get<std::string>()));
    EXPECT_EQ(size["width"], 1536);
    EXPECT_EQ(size["height"], 1024);
  }
  json sent = gateway_->requests("/v1/images/generations").at(0);
  EXPECT_EQ(sent["headers"]["authorization"], "Bearer tok-e2e-secret");
  EXPECT_EQ(sent["headers"]["x-device-id"], "dev-e2e");

  // The request log holds the attempt and no secret; stdout never shows the token.
  std::ifstream log_file(data_.path() + "/logs/generation-requests.jsonl");
  const std::string log((std::istreambuf_iterator<char>(log_file)),
                        std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("\"jobId\":\"" + started["task_id"].get<std::string>() + "\""),
            std::string::npos);
  EXPECT_EQ(log.find("tok-e2e"), std::string::npos);
  for (const auto& line : server_->process().lines()) {
    EXPECT_EQ(line.find("tok-e2e"), std::string::npos) << line;
  }

  // The front end's next step: place the files in Photoshop.
  json bridge = api("GET", "/api/bridge/status");
  ChildProcess sim(
      {testsupport::node_path(), std::string(APP_SOURCE_DIR) + "/tests/peers/plugin_sim.js",
       "--http-port", std::to_string(bridge["bridge_port"].get<int>()), "--ws-port",
       std::to_string(bridge["ws_port"].get<int>())},
      {}, false);
  ASSERT_TRUE(sim.wait_for_line("SIM READY")) << sim.stderr_text();
  int status = 0;
  json placed =
      api("POST", "/api/bridge/command",
          {{"type", "import-results"}, {"payload", {{"file_paths", result["paths"]}}}}, &status);
  ASSERT_EQ(status, 200) << placed;
  EXPECT_EQ(placed["result"]["ok"], true);
  for (const auto& path : result["paths"]) {
    EXPECT_GT(placed["result"]["files"][path.get<std::string>()]["size"].get<int>(), 100) << placed;
  }
}

TEST_F(GenerateProcess, CancelDuringTheUpstreamWaitThenRetryWithTheNextRoute) {
  gateway_->script(
      "POST", "/v1/images/generations",
      json::array({{{"delay_ms", 400}, {"status", 503}, {"json", {{"error", "busy"}}}}}));
  json started = api("POST", "/api/generate", {{"prompt", "p"}});
  const std::string id = started["task_id"];
  // Wait until the request is at the gateway, then cancel: it shows at once.
  const double deadline = app::monotonic_seconds() + 10;
  while (gateway_->requests("/v1/images/generations").empty() &&
         app::monotonic_seconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  json cancelled = api("POST", "/api/generate/cancel", {{"task_id", id}});
  EXPECT_EQ(cancelled, json({{"status", "cancelled"}, {"task_id", id}}));
  EXPECT_EQ(api("GET", "/api/generate/status?task_id=" + id)["status"], "cancelled");

  // The pipeline fails afterwards: "failed" replaces "cancelled", with the classified outcome.
  json failed;
  for (int i = 0; i < 400; ++i) {
    failed = api("GET", "/api/generate/status?task_id=" + id);
    if (failed["status"] == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(failed["status"], "failed") << failed;
  EXPECT_EQ(failed["outcome"], "uncertain");

  int status = 0;
  json refused = api("POST", "/api/generate/retry", {{"task_id", id}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(refused["outcome"], "uncertain");
  EXPECT_EQ(refused["error"],
            "上次请求结果未确认，上游可能已扣费。确认调用记录后如需重试，请勾选「可能再次扣费」");

  json retried = api("POST", "/api/generate/retry",
                     {{"task_id", id}, {"acknowledge_uncertain", true}}, &status);
  ASSERT_EQ(status, 200) << retried;
  json done = wait_done(retried["task_id"]);
  EXPECT_EQ(done["status"], "completed") << done;
  EXPECT_EQ(done["route_offset"], 1);
  EXPECT_EQ(gateway_->requests("/v1/images/generations").at(1)["headers"]["x-route-offset"], "1");
}

TEST_F(GenerateProcess, AFailureBeforeAnyByteWasSentFallsBackAndIsNeverUncertain) {
  FakeGateway untrusted(FakeGateway::Cert::kSelfSigned);
  const std::string closed_port = "https://127.0.0.1:" + std::to_string(testsupport::free_port());
  struct Case {
    std::string direct;
    std::string reason;  // in the failed attempt's log entry
  } cases[] = {{"https://direct.invalid", "direct.invalid"},
               {closed_port, "Connection refused"},
               {untrusted.base_url(), "网络连接失败"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direct);
    std::filesystem::remove_all(data_.path() + "/logs");
    gateway_->reset();
    restart_with_bases(c.direct, gateway_->base_url());
    json done = wait_done(api("POST", "/api/generate", {{"prompt", "p"}})["task_id"]);
    EXPECT_EQ(done["status"], "completed") << done;
    const std::vector<json> log = request_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["routeBase"], c.direct);
    EXPECT_EQ(log[0]["status"], "failed");
    EXPECT_NE(log[0]["error"].get<std::string>().find(c.reason), std::string::npos) << log[0];
    EXPECT_EQ(log[1]["routeBase"], gateway_->base_url());
    EXPECT_EQ(log[1]["status"], "success");
    EXPECT_EQ(log[0]["requestId"], log[1]["requestId"]);
    EXPECT_EQ(gateway_->requests("/v1/images/generations").size(), 1u);
  }

  // Both unreachable: the job failed, nothing can have been charged, and a retry needs no
  // confirmation of a possible second charge.
  restart_with_bases("https://direct.invalid", closed_port);
  json failed = wait_done(api("POST", "/api/generate", {{"prompt", "p"}})["task_id"]);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["outcome"], "failed") << failed;
  EXPECT_NE(failed["error"].get<std::string>().find("Connection refused"), std::string::npos);
  int status = 0;
  api("POST", "/api/generate/retry", {{"task_id", failed["id"]}}, &status);
  EXPECT_EQ(status, 200);
}

TEST_F(GenerateProcess, OutpaintFilesStayOutOfTheUsersFolderAndTheLogShowsTheSentSize) {
  const std::string folder = data_.path() + "/素材";
  std::filesystem::create_directories(folder);
  const std::string source = folder + "/a.png";
  std::ofstream(source, std::ios::binary) << std::string(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00"
      "\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49"
      "\x44\x41\x54\x78\xda\x63\xfc\xcf\xc0\x50\x0f\x00\x04\x85\x01\x80\x84\xa9\x8c"
      "\x21\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      70);
  json done = wait_done(api("POST", "/api/generate",
                            {{"workflow", "outpaint"}, {"references", {source}}})["task_id"]);
  EXPECT_EQ(done["status"], "completed") << done;
  // Nothing was added beside the user's image: the canvas and mask are the app's own.
  size_t beside = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++beside;
  EXPECT_EQ(beside, 1u);
  int canvases = 0, masks = 0;
  for (const auto& e : std::filesystem::directory_iterator(data_.path() + "/generation-temp")) {
    canvases += e.path().filename().string().starts_with("outpaint-canvas-");
    masks += e.path().filename().string().starts_with("outpaint-mask-");
  }
  EXPECT_EQ(canvases, 1);
  EXPECT_EQ(masks, 1);

  // The log names the size the gateway was sent, not the one typed.
  wait_done(api("POST", "/api/generate", {{"prompt", "p"}, {"size", "300x200"}})["task_id"]);
  EXPECT_EQ(gateway_->requests("/v1/images/generations").at(0)["json"]["size"], "768x512");
  EXPECT_EQ(request_log().back()["size"], "768x512");
}

TEST_F(GenerateProcess, RouteAnswersWithoutAJob) {
  int status = 0;
  json missing = api("GET", "/api/generate/status?task_id=nope", nullptr, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(missing["error"], "任务不存在、后端已重启或任务已过期，请重新生成");
  api("POST", "/api/generate/retry", {{"task_id", "nope"}}, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(api("POST", "/api/generate/cancel", {{"task_id", "nope"}}, &status)["status"],
            "cancelled");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(api("GET", "/api/generate/progress", nullptr, &status)["stage"], "idle");

  // Workflows that run inside the request are handed off and start no job (these bodies
  // lack what those areas need, so each refuses it).
  for (const char* workflow : {"batch-cutout", "image-layer-split", "script-editor"}) {
    json refused = api("POST", "/api/generate", {{"workflow", workflow}}, &status);
    EXPECT_NE(status, 200) << workflow;
    EXPECT_FALSE(refused.contains("task_id")) << workflow;
  }
  // An unknown workflow becomes a job that fails with outcome "failed".
  json job = api("POST", "/api/generate", {{"workflow", "sketch"}, {"prompt", "p"}});
  json failed = wait_done(job["task_id"]);
  EXPECT_EQ(failed["error"], "不支持的生图工作流");
  EXPECT_EQ(failed["outcome"], "failed");
  EXPECT_TRUE(gateway_->requests().empty());
}

TEST_F(GenerateProcess, ALayerSplitThatFailsAfterTheGatewayAnsweredIs502) {
  // A 1x1 PNG as the source; the output folder is a file, so saving the layers fails.
  const std::string source = data_.path() + "/source.png";
  std::ofstream(source, std::ios::binary) << std::string(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00"
      "\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49"
      "\x44\x41\x54\x78\xda\x63\xfc\xcf\xc0\x50\x0f\x00\x04\x85\x01\x80\x84\xa9\x8c"
      "\x21\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      70);
  std::filesystem::remove_all(output_dir_);
  std::ofstream(output_dir_) << "not a folder";
  int status = 0;
  json failed = api("POST", "/api/generate",
                    {{"workflow", "image-layer-split"}, {"references", {source}}}, &status);
  EXPECT_EQ(status, 502) << failed;
  EXPECT_FALSE(failed.value("error", "").empty()) << failed;
  EXPECT_EQ(gateway_->requests("/v1/layers/jobs").size(), 1u);
}

TEST(GenerateProcessSession, WithoutASessionTheJobFailedAndItsRetryNeedsNoConfirmation) {
  FakeGateway gateway;
  ServerProcess::Options options;
  options.env = gateway.env();
  ServerProcess server(options);
  auto finished = [&](const std::string& body) {
    json job = json::parse(server.request("POST", "/api/generate", body).body);
    json status;
    for (int i = 0; i < 500; ++i) {
      status = json::parse(
          server.request("GET", "/api/generate/status?task_id=" + job["task_id"].get<std::string>())
              .body);
      if (status["status"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
  };
  // Nothing was sent, so nothing can have been charged: "failed", for a known workflow and
  // for an unknown one alike.
  for (const char* body : {R"({"prompt":"p"})", R"({"workflow":"sketch","prompt":"p"})"}) {
    json status = finished(body);
    EXPECT_EQ(status["error"], "请先登录Zelvor电商账号") << body;
    EXPECT_EQ(status["outcome"], "failed") << body;
    auto retry =
        server.request("POST", "/api/generate/retry", json({{"task_id", status["id"]}}).dump());
    EXPECT_EQ(retry.status, 200) << retry.body;
  }
  EXPECT_TRUE(gateway.requests().empty());
}

}  // namespace
