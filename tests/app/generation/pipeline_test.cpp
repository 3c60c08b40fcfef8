// The generation pipeline against the fake gateway, with the direct base address on one
// host name of it (localhost) and the gateway base address on the other (127.0.0.1).
#include "app/generation/pipeline.h"

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/common/base64.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/gateway/gateway.h"
#include "app/generation/detail/pipeline_steps.h"
#include "app/image/image.h"
#include "support/fake_gateway.h"
#include "support/manual_clock.h"
#include "support/scoped_env.h"

namespace app::generation {
namespace {

using nlohmann::json;
using testsupport::FakeGateway;
using testsupport::ScopedEnv;

class RecordingSink : public ProgressSink {
 public:
  std::string job_id() const override { return "job-abc"; }
  void update_progress(const std::function<void(GenerationProgress&)>& change) override {
    change(progress);
    history.push_back(progress);
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& p : history) {
      if (out.empty() || out.back() != p.stage) out.push_back(p.stage);
    }
    return out;
  }
  GenerationProgress progress;
  std::vector<GenerationProgress> history;
};

std::vector<json> log_lines(const std::filesystem::path& data_dir) {
  std::vector<json> out;
  std::ifstream in(data_dir / "logs" / "generation-requests.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

std::string write_image(const std::filesystem::path& path, const image::Image& img) {
  atomic_write_text(path, image::encode_png(img));
  return path.string();
}

class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gateway_ = new FakeGateway(); }
  static void TearDownTestSuite() { delete gateway_; }
  void SetUp() override {
    gateway_->reset();
    context_.session_token = "tok-secret-123";
    context_.device_id = "dev-1";
    context_.output_dir = std::filesystem::path(dir_.path()) / "out";
    context_.app_data_dir = std::filesystem::path(dir_.path()) / "data";
    context_.direct_base_url = gateway_->other_host_url();
    context_.gateway_base_url = gateway_->base_url();
    context_.clock = &clock_;
  }
  json run(const json& body, long long route_offset = 0) {
    return _process_remote_generation(body, route_offset, context_, &sink_);
  }
  // The failure of a run: (code, message).
  std::pair<ErrorCode, std::string> failure(const json& body) {
    try {
      run(body);
    } catch (const AppError& e) {
      return {e.code(), e.what()};
    }
    ADD_FAILURE() << "no AppError for " << body;
    return {};
  }
  std::string reference(const std::string& name = "ref.png") {
    return write_image(std::filesystem::path(dir_.path()) / name, image::Image(16, 16, 3, 90));
  }

  static inline FakeGateway* gateway_ = nullptr;
  ScopedEnv ca_{"ZELVOR_CA_BUNDLE", gateway_->ca_path()};
  ScopedEnv gateway_env_{"ZELVOR_GATEWAY_BASE_URL", gateway_->base_url()};
  ScopedEnv direct_env_{"ZELVOR_DIRECT_BASE_URL", gateway_->other_host_url()};
  testsupport::TempDir dir_;
  testsupport::ManualClock clock_;
  PipelineContext context_;
  RecordingSink sink_;
};

TEST_F(PipelineTest, TextToImageRunsEndToEndAndLogsItsAttempt) {
  json result = run({{"prompt", " 夏日海报 "}, {"count", 2}, {"size", "1024x1536"}});

  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["workflow"], "gpt-image");
  EXPECT_EQ(result["count"], 2);
  const std::filesystem::path results = context_.output_dir / "生成结果";
  EXPECT_EQ(result["output_dir"], results.string());
  ASSERT_EQ(result["paths"].size(), 2u);
  for (const auto& p : result["paths"]) {
    EXPECT_EQ(std::filesystem::path(p.get<std::string>()).parent_path(), results);
    EXPECT_TRUE(std::filesystem::exists(p.get<std::string>()));
  }
  EXPECT_EQ(result["width"], 1024);
  EXPECT_EQ(result["height"], 1536);
  EXPECT_EQ(result["image_sizes"][1],
            json({{"path", result["paths"][1]}, {"width", 1024}, {"height", 1536}}));
  EXPECT_FALSE(result.contains("transparent"));

  json sent = gateway_->requests(gateway::PATH_IMAGE_GENERATIONS).at(0);
  EXPECT_EQ(sent["host"], "localhost:" + std::to_string(gateway_->port()));  // direct first
  EXPECT_EQ(
      sent["json"]["prompt"],
      "夏日海报\n\n画布安全区约束：所有文字必须完整绘制在画面内、不被画面边界截断，文字四周至少留出"
      "画面宽度 3% 的空白边距；若一行文字太长，请缩小字号使其完整显示，不要省略任何字。");
  EXPECT_EQ(sent["json"]["model"], "gpt-image-2.5-vantor");
  EXPECT_EQ(sent["headers"]["authorization"], "Bearer tok-secret-123");
  EXPECT_FALSE(sent["headers"].contains("x-route-offset"));

  EXPECT_EQ(sink_.stages(),
            (std::vector<std::string>{"preparing", "waiting_upstream", "downloading", "idle"}));
  EXPECT_EQ(sink_.history[0].message, "正在提交生成请求");
  EXPECT_EQ(sink_.history[0].total, 2);
  EXPECT_EQ(sink_.history[1].message, "已提交，等待上游生成");
  EXPECT_EQ(sink_.history[2].message, "正在下载生成结果");
  EXPECT_FALSE(sink_.progress.active);

  auto lines = log_lines(context_.app_data_dir);
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = lines[0].begin(); it != lines[0].end(); ++it) keys.push_back(it.key());
  std::string raw = read_file_bytes(context_.app_data_dir / "logs" / "generation-requests.jsonl");
  EXPECT_TRUE(raw.starts_with("{\"time\":\"")) << raw;
  EXPECT_NE(raw.find("\"jobId\":\"job-abc\",\"workflow\":\"gpt-image\",\"endpoint\":\"/v1/images/"
                     "generations\",\"routeBase\":\"" +
                     gateway_->other_host_url() + "\",\"routeOffset\":0,\"requestId\":\"" +
                     sent["headers"]["x-request-id"].get<std::string>() +
                     "\",\"model\":\"gpt-image-2.5-vantor\",\"size\":\"1024x1536\",\"quality\":"
                     "\"auto\",\"count\":2,\"referenceCount\":0,\"status\":\"success\","
                     "\"elapsedMs\":"),
            std::string::npos)
      << raw;
  EXPECT_TRUE(std::regex_match(lines[0]["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})")));
  EXPECT_EQ(raw.find("tok-secret"), std::string::npos);
  EXPECT_EQ(raw.find("夏日海报"), std::string::npos);
  EXPECT_FALSE(lines[0].contains("error"));
}

TEST_F(PipelineTest, ValidationRefusesBeforeAnythingIsSent) {
  const std::string ref = reference();
  const json six = json::array({ref, ref, ref, ref, ref, ref});
  struct Case {
    json body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"workflow", "sketch"}, {"prompt", "p"}}, "不支持的生图工作流"},
      {{{"prompt", "   "}}, "请输入提示词"},
      {{{"workflow", "inpaint"}, {"references", {ref}}}, "局部重绘需要描述要改什么"},
      {{{"prompt", "p"}, {"count", "two"}}, "生成张数无效"},
      {{{"prompt", "p"}, {"count", 2.5}}, "生成张数无效"},
      {{{"prompt", "p"}, {"count", 5}}, "一次生成张数必须在 1 到 4 之间"},
      {{{"prompt", "p"}, {"count", "0"}}, "一次生成张数必须在 1 到 4 之间"},
      {{{"prompt", "p"}, {"model", "dall-e-3"}},
       "不支持的模型，请在界面选择 Vantor 2.5、Pelix 2.5、gpt-image-2 或 Banana 2.1"},
      {{{"prompt", "p"}, {"references", ref}}, "参考图格式无效"},
      {{{"workflow", "multi-reference"}, {"prompt", "p"}, {"references", {"", "  "}}},
       "参考生图至少需要一张参考图"},
      {{{"workflow", "outpaint"}, {"references", {ref, ref}}}, "扩图需要且只能有一张原图"},
      {{{"workflow", "inpaint"}, {"prompt", "p"}}, "局部重绘需要一张画布原图"},
      {{{"prompt", "p"}, {"references", {ref}}}, "文生图不能携带参考图"},
      {{{"workflow", "multi-reference"}, {"prompt", "p"}, {"references", six}},
       "最多支持 5 张参考图"},
      {{{"workflow", "multi-reference"},
        {"prompt", "p"},
        {"references", {dir_.path() + "/none.png"}}},
       "有参考图不存在，请重新选择"},
      // Workflows whose areas did not fill in their steps (this context has none).
      {{{"workflow", "page-section"}, {"prompt", "p"}}, "不支持的生图工作流"},
      {{{"workflow", "outpaint"}, {"references", {ref}}}, "不支持的生图工作流"},
  };
  for (const Case& c : cases) {
    auto [code, text] = failure(c.body);
    EXPECT_EQ(code, ErrorCode::kInvalidInput) << c.body;
    EXPECT_EQ(text, c.text) << c.body;
    EXPECT_EQ(classify_generation_outcome(AppError(code, text)), "failed");
  }
  // Inpaint needs its patch step after the download: with only its first step filled in
  // it is refused before that step runs.
  bool prepared = false;
  context_.steps.prepare_inpaint = [&](const json&, const std::string&,
                                       const std::filesystem::path&, const std::string&) {
    prepared = true;
    return InpaintPreparation{};
  };
  EXPECT_EQ(failure({{"workflow", "inpaint"}, {"prompt", "p"}, {"references", {ref}}}).second,
            "不支持的生图工作流");
  EXPECT_FALSE(prepared);
  context_.steps = {};
  EXPECT_TRUE(gateway_->requests().empty());
  EXPECT_TRUE(log_lines(context_.app_data_dir).empty());

  context_.session_token = "  ";
  auto [code, text] = failure({{"prompt", "p"}});
  EXPECT_EQ(text, "请先登录Zelvor电商账号");
  EXPECT_EQ(classify_generation_outcome(AppError(code, text)), "uncertain");
}

TEST_F(PipelineTest, AResetOnTheDirectAddressIsRepeatedOnTheGatewayWithTheSameRequestId) {
  gateway_->script("POST", gateway::PATH_IMAGE_GENERATIONS, json::array({{{"fail", "reset"}}}));
  json result = run({{"prompt", "p"}}, 2);
  EXPECT_EQ(result["status"], "completed");

  json sent = gateway_->requests(gateway::PATH_IMAGE_GENERATIONS);
  ASSERT_EQ(sent.size(), 2u);
  const std::string port = std::to_string(gateway_->port());
  EXPECT_EQ(sent[0]["host"], "localhost:" + port);
  EXPECT_EQ(sent[1]["host"], "127.0.0.1:" + port);
  EXPECT_EQ(sent[0]["headers"]["x-request-id"], sent[1]["headers"]["x-request-id"]);
  EXPECT_EQ(sent[1]["headers"]["x-route-offset"], "2");

  auto lines = log_lines(context_.app_data_dir);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["status"], "failed");
  EXPECT_EQ(lines[0]["routeBase"], gateway_->other_host_url());
  EXPECT_TRUE(lines[0]["error"].get<std::string>().starts_with("网络连接失败：")) << lines[0];
  EXPECT_EQ(lines[1]["status"], "success");
  EXPECT_EQ(lines[1]["routeBase"], gateway_->base_url());
  EXPECT_EQ(lines[0]["requestId"], lines[1]["requestId"]);
  EXPECT_EQ(lines[1]["routeOffset"], 2);
}

TEST_F(PipelineTest, FailuresThatMayHaveReachedTheGatewayAreNotRepeated) {
  struct Case {
    const char* name;
    json answer;
    double client_timeout;
    std::string start;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"http 500",
       {{"status", 500}, {"json", {{"error", "upstream busy"}}}},
       30,
       "请求失败（500，接口 /v1/images/generations，request_id=",
       "uncertain"},
      {"http 400 with a marker",
       {{"status", 400}, {"json", {{"error", "size 无效"}}}},
       30,
       "请求失败（400，",
       "failed"},
      {"http 400 without one, echoing the token",
       {{"status", 400}, {"json", {{"error", "policy for tok-secret-123"}}}},
       30,
       "请求失败（400，",
       "uncertain"},
      {"time-out", {{"delay_ms", 2500}, {"json", json::object()}}, 1, "请求超时（", "uncertain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->reset();
    std::filesystem::remove_all(context_.app_data_dir);
    gateway_->script("POST", gateway::PATH_IMAGE_GENERATIONS, json::array({c.answer}));
    context_.client_timeout = c.client_timeout;
    try {
      run({{"prompt", "p"}});
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.start)) << e.what();
      EXPECT_EQ(classify_generation_outcome(e), c.outcome) << e.what();
      // The job's error and its trace line show this text.
      EXPECT_EQ(std::string(e.what()).find("tok-secret"), std::string::npos) << e.what();
    }
    EXPECT_EQ(gateway_->requests(gateway::PATH_IMAGE_GENERATIONS).size(), 1u);
    auto lines = log_lines(context_.app_data_dir);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], "failed");
    EXPECT_EQ(lines[0].dump().find("tok-secret"), std::string::npos) << lines[0];
    EXPECT_EQ(sink_.progress.stage, "idle");
  }
}

TEST_F(PipelineTest, ADownloadFailureAfterGenerationFailsTheRunAsUncertain) {
  gateway_->script(
      "POST", gateway::PATH_IMAGE_GENERATIONS,
      json::array({{{"json", {{"data", {{{"url", "{{gateway}}/media/missing.png"}}}}}}}}));
  // The image host echoes the bearer token it was sent.
  gateway_->script("GET", "/media/missing.png",
                   json::array({{{"status", 404}, {"text", "no image for tok-secret-123"}}}), true);
  try {
    run({{"prompt", "p"}});
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("结果下载失败：HTTP 404")) << e.what();
    EXPECT_EQ(classify_generation_outcome(e), "uncertain");
    EXPECT_EQ(std::string(e.what()).find("tok-secret"), std::string::npos) << e.what();
  }
  EXPECT_EQ(log_lines(context_.app_data_dir).at(0)["status"], "success");
}

TEST_F(PipelineTest, TransparencyIsCheckedOnEverySavedFile) {
  json result = run({{"prompt", "p"}, {"transparent_background", true}});
  EXPECT_EQ(result["transparent"], true);
  EXPECT_EQ(result["alpha_ok"], true);
  EXPECT_FALSE(result.contains("warning"));

  image::Image opaque(8, 8, 4, 255);
  const std::string b64 = base64_encode(image::encode_png(opaque));
  gateway_->script("POST", gateway::PATH_IMAGE_GENERATIONS,
                   json::array({{{"json", {{"data", {{{"b64_json", b64}}}}}}}}));
  result = run({{"prompt", "p"}, {"transparent_background", true}});
  EXPECT_EQ(result["alpha_ok"], false);
  EXPECT_EQ(
      result["warning"],
      "本次上游没有返回真正的透明通道，图片仍是白底；可换一条线路重试，或改用支持透明底的模型");
  json sent = gateway_->requests(gateway::PATH_IMAGE_GENERATIONS).at(1)["json"];
  EXPECT_EQ(sent["transparent_background"], true);
  EXPECT_EQ(sent["background"], "transparent");
}

TEST_F(PipelineTest, ReferenceGenerationReportsUpstreamProgress) {
  gateway_->set_state({{"edits_mode", "task"}, {"task_polls", 1}});
  const std::string webp = gateway_->put_media("w.webp", {{"image", "webp"}});
  json result =
      run({{"workflow", "multi-reference"}, {"prompt", "p"}, {"references", {reference()}}});
  EXPECT_EQ(result["workflow"], "multi-reference");
  EXPECT_EQ(result["count"], 1);
  std::vector<std::string> messages;
  for (const auto& p : sink_.history) {
    if (p.message.starts_with("上游已生成")) messages.push_back(p.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"上游已生成 0/1 张", "上游已生成 0/1 张",
                                                "上游已生成 1/1 张"}));
  EXPECT_EQ(gateway_->requests(gateway::PATH_IMAGE_EDITS).size(), 1u);

  // A WebP result reports its own size.
  gateway_->script("POST", gateway::PATH_IMAGE_EDITS,
                   json::array({{{"json", {{"data", {{{"url", "{{gateway}}" + webp}}}}}}}}));
  result = run({{"workflow", "multi-reference"}, {"prompt", "p"}, {"references", {reference()}}});
  EXPECT_EQ(result["image_sizes"][0]["width"], 40);
  EXPECT_EQ(result["image_sizes"][0]["height"], 30);
  EXPECT_TRUE(result["paths"][0].get<std::string>().ends_with(".webp"));
}

TEST(PipelineRules, OutcomeClassification) {
  struct Case {
    const char* message;
    const char* outcome;
  };
  const Case cases[] = {
      {"HTTP 400，Content-Type: x", "failed"},
      {"结果下载失败：HTTP 403，…", "failed"},
      {"xx http 422 yy", "failed"},
      {"不支持的尺寸", "failed"},
      {"参数无效", "failed"},
      {"请输入提示词", "failed"},
      {"需要登录", "failed"},
      {"最多 4 张", "failed"},
      {"文件不存在", "failed"},
      {"HTTP 500", "uncertain"},
      {"请求超时（接口 /v1/x）", "uncertain"},
      {"网络连接失败：reset", "uncertain"},
      {"请求失败（400，接口 /v1/images/generations，request_id=-）：x", "uncertain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_generation_outcome(c.message, false), c.outcome) << c.message;
  }
  EXPECT_EQ(classify_generation_outcome("HTTP 500", true), "failed");
}

TEST(PipelineRules, ImageSizeFromTheHeaderAndTheTransparencyTest) {
  testsupport::TempDir dir;
  auto file = [&](const std::string& name, const std::string& bytes) {
    std::string path = dir.path() + "/" + name;
    atomic_write_text(path, bytes);
    return path;
  };
  image::Image rgb(300, 200, 3, 10);
  image::Image rgba(30, 20, 4, 255);
  image::Image holed = rgba;
  holed.at(3, 4, 3) = 0;
  struct Case {
    std::string path;
    std::pair<int, int> size;
  };
  const Case sizes[] = {
      {file("a.png", image::encode_png(rgb)), {300, 200}},
      {file("a.jpg", image::encode_jpeg(rgb)), {300, 200}},
      {file("p.jpg", image::encode_jpeg(rgb, {.quality = 80, .progressive = true})), {300, 200}},
      {file("a.webp", image::encode_webp(rgba)), {30, 20}},
      {file("cut.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10)), {1024, 1024}},
      {file("junk.bin", "not an image"), {1024, 1024}},
      {dir.path() + "/missing.png", {1024, 1024}},
  };
  for (const Case& c : sizes) EXPECT_EQ(_detect_image_size(c.path), c.size) << c.path;

  EXPECT_TRUE(_png_has_transparency(file("holed.png", image::encode_png(holed))));
  EXPECT_FALSE(_png_has_transparency(file("opaque.png", image::encode_png(rgba))));
  EXPECT_FALSE(_png_has_transparency(file("rgb.png", image::encode_png(rgb))));
  EXPECT_FALSE(_png_has_transparency(file("junk2.png", "junk")));
}

TEST(PipelineRules, RequestLogLinesStayWholeUnderConcurrentAppends) {
  testsupport::TempDir dir;
  const std::string long_error(5000, 'e');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        nlohmann::ordered_json entry = {
            {"time", "t"}, {"jobId", std::to_string(t)}, {"n", i}, {"error", long_error + "错误"}};
        _append_generation_request_log(entry, dir.path());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto lines = log_lines(dir.path());
  ASSERT_EQ(lines.size(), 320u);
  for (const auto& line : lines) EXPECT_EQ(line["error"], long_error + "错误");

  // An unwritable log is reported and the run goes on.
  const std::string blocked = dir.path() + "/blocked";
  atomic_write_text(blocked, "a file where the folder should be");
  testing::internal::CaptureStdout();
  _append_generation_request_log({{"time", "t"}}, blocked);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[generation-log] WARN 无法写入请求日志："),
            std::string::npos);
}

}  // namespace
}  // namespace app::generation
