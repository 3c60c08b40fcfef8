// The image client against the fake gateway: real sockets, TLS and libcurl; waits run
// on a manual clock.
#include "app/generation/image_client.h"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "app/common/base64.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/gateway/gateway.h"
#include "app/generation/detail/client_answers.h"
#include "app/image/image.h"
#include "support/fake_gateway.h"
#include "support/manual_clock.h"
#include "support/scoped_env.h"

namespace app::generation {
namespace {

using gateway::build_request_headers;
using gateway::UNIFIED_ROUTE;
using nlohmann::json;
using providers::HeaderList;
using testsupport::FakeGateway;
using testsupport::ManualClock;
using testsupport::ScopedEnv;

struct Failure {
  ErrorCode code = ErrorCode::kInternal;
  std::string text;
};

template <typename F>
Failure failure_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return {e.code(), e.what()};
  }
  ADD_FAILURE() << "no AppError";
  return {};
}

std::string write_png(const std::string& path, int w = 8, int h = 8) {
  image::Image img(w, h, 3, 120);
  atomic_write_text(path, image::encode_png(img));
  return path;
}

// Header values named `name` (lower case) among the raw headers the gateway received.
std::vector<std::string> raw_values(const json& record, const std::string& name) {
  std::vector<std::string> out;
  const json& raw = record["raw_headers"];
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::string n = raw[i];
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    if (n == name) out.push_back(raw[i + 1]);
  }
  return out;
}

class ImageClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gateway_ = new FakeGateway(); }
  static void TearDownTestSuite() { delete gateway_; }
  void SetUp() override { gateway_->reset(); }

  ImageClient client(double timeout = 30) const {
    return ImageClient(base() + "/", timeout, clock_);
  }
  static std::string base() { return gateway_->base_url(); }
  static GenerateCall text_call(int count = 1) {
    GenerateCall call;
    call.credential = "tok";
    call.wish.prompt = "一只猫";
    call.wish.size = "1024x1024";
    call.wish.count = count;
    call.wish.model = "gpt-image-2.5-vantor";
    call.auth_headers = build_request_headers(UNIFIED_ROUTE, "tok", "dev-1");
    return call;
  }
  GenerateCall reference_call() const {
    GenerateCall call = text_call();
    call.wish.cards = {card_from_path(write_png(dir_.path() + "/ref.png"))};
    call.auth_headers.emplace_back("X-Request-ID", "rid-ref");
    return call;
  }

  static inline FakeGateway* gateway_ = nullptr;
  ScopedEnv ca_{"ZELVOR_CA_BUNDLE", gateway_->ca_path()};
  ScopedEnv gateway_env_{"ZELVOR_GATEWAY_BASE_URL", gateway_->base_url()};
  ScopedEnv direct_env_{"ZELVOR_DIRECT_BASE_URL", gateway_->base_url()};
  testsupport::TempDir dir_;
  ManualClock clock_;
};

TEST_F(ImageClientTest, TextToImageSendsJsonWithTheContractHeadersAndSavesEveryImage) {
  json answer = client().generate(text_call(2));
  ASSERT_EQ(answer["data"].size(), 2u);

  json sent = gateway_->requests(gateway::PATH_IMAGE_GENERATIONS).at(0);
  EXPECT_EQ(sent["headers"]["accept"], "application/json");
  EXPECT_EQ(sent["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent["headers"]["user-agent"], "ZelvorEcommerce/0.10.9");
  EXPECT_EQ(raw_values(sent, "authorization"), std::vector<std::string>{"Bearer tok"});
  EXPECT_EQ(sent["headers"]["x-device-id"], "dev-1");
  EXPECT_EQ(sent["headers"]["x-plugin-version"], "zelvor-ecommerce/0.10.9");
  EXPECT_TRUE(std::regex_match(sent["headers"]["x-request-id"].get<std::string>(),
                               std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(sent["json"]["n"], 2);
  EXPECT_FALSE(sent["json"].contains("image"));
  EXPECT_FALSE(sent["json"].contains("mask"));

  auto paths = client().download_results(answer, dir_.path() + "/out", {});
  ASSERT_EQ(paths.size(), 2u);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_TRUE(std::regex_match(
        paths[i].filename().string(),
        std::regex("zelvor-ecommerce-[0-9]{19}-[0-9a-f]{8}-" + std::to_string(i + 1) + "\\.png")))
        << paths[i];
    EXPECT_EQ(image::probe(read_file_bytes(paths[i])).width, 1024);
  }
}

TEST(ImageClientAnswers, MediaItemsAndTaskIdsAreCollectedDepthFirstAndOnce) {
  json answer = json::parse(R"({
    "data": [{"url": "https://h/a.png"}, {"b64_json": "QUJD"}, {"url": "ftp://h/x"}],
    "result": {"url": "https://h/a.png", "result_url": ["https://h/b.png"]},
    "output": ["https://h/c.png", {"images": [{"b64_json": "QUJD"}, {"b64_json": ""}]}]
  })");
  json expected = json::parse(R"([{"url": "https://h/a.png"}, {"b64_json": "QUJD"},
    {"url": "https://h/b.png"}, {"url": "https://h/c.png"}])");
  EXPECT_EQ(_extract_media_images(answer), expected);

  json tasks = json::parse(R"({"task_id": "t0", "data": [{"taskId": 7}, {"task_id": "t0"}],
                               "x": {"y": {"taskId": "t2"}}})");
  EXPECT_EQ(_extract_task_ids(tasks), (std::vector<std::string>{"t0", "7", "t2"}));
}

TEST_F(ImageClientTest, ReferenceTaskIsPolledEveryFiveSecondsUntilItHasImages) {
  gateway_->set_state({{"edits_mode", "task"}, {"task_polls", 0}});
  // A "completed" poll without images goes on polling.
  gateway_->script("GET", gateway::PATH_TASK_STATUS,
                   json::array({{{"json", {{"state", "completed"}}}}}));
  std::vector<std::pair<long long, long long>> progress;
  GenerateCall call = reference_call();
  call.progress = [&](long long done, long long total) {
    progress.push_back({done, total});
    throw std::runtime_error("a failing progress sink is ignored");
  };
  json answer = client().generate(call);

  ASSERT_EQ(answer["data"].size(), 1u);
  EXPECT_TRUE(answer["data"][0]["url"].get<std::string>().starts_with(base() + "/media/"));
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{5, 5}));
  EXPECT_EQ(progress, (std::vector<std::pair<long long, long long>>{{0, 1}, {0, 1}, {1, 1}}));
  json polls = gateway_->requests(gateway::PATH_TASK_STATUS);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0]["query"]["task_id"], "task-1");
  EXPECT_EQ(polls[0]["headers"]["x-request-id"], "rid-ref");

  json parts = gateway_->requests(gateway::PATH_IMAGE_EDITS).at(0)["parts"];
  auto part = [&](const std::string& name) {
    for (const auto& p : parts)
      if (p["name"] == name) return p;
    return json();
  };
  EXPECT_EQ(part("n")["text"], "1");
  EXPECT_EQ(part("image")["content_type"], "image/png");
}

TEST_F(ImageClientTest, ReferenceTaskFailuresTimeOutsAndCancel) {
  struct Case {
    const char* name;
    json status_answers;
    double timeout;
    bool cancel;
    ErrorCode code;
    std::string text;
    size_t polls;
  };
  const std::vector<Case> cases = {
      {"failed", json::array({{{"json", {{"state", "FAILED"}, {"error", "内容违规"}}}}}), 600,
       false, ErrorCode::kUpstream, "参考生图任务失败：内容违规", 1},
      {"cancelled without error", json::array({{{"json", {{"status", "canceled"}}}}}), 600, false,
       ErrorCode::kUpstream, "参考生图任务失败：canceled", 1},
      {"client timeout", json::array({{{"json", {{"state", "running"}}}}}), 12, false,
       ErrorCode::kTimeout, "参考生图任务等待超时，可点击重新发送", 3},
      {"240 polls", json::array({{{"json", {{"state", "running"}}}}}), 5000, false,
       ErrorCode::kTimeout, "参考生图任务等待超时", 240},
      {"cancel", json::array({{{"json", {{"state", "running"}}}}}), 600, true, ErrorCode::kUpstream,
       "已停止等待远端任务", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->reset();
    gateway_->script("POST", gateway::PATH_IMAGE_EDITS,
                     json::array({{{"json", {{"data", {{"taskId", "t9"}}}}}}}));
    gateway_->script("GET", gateway::PATH_TASK_STATUS, c.status_answers, true);
    GenerateCall call = reference_call();
    CancelEvent cancel(c.cancel);
    call.cancel = &cancel;
    Failure f = failure_of([&] { client(c.timeout).generate(call); });
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(gateway_->requests(gateway::PATH_TASK_STATUS).size(), c.polls);
  }
  gateway_->script("POST", gateway::PATH_IMAGE_EDITS, json::array({{{"json", {{"ok", true}}}}}));
  EXPECT_EQ(failure_of([&] { client().generate(reference_call()); }).text,
            "参考生图接口没有返回图片或任务编号");
}

TEST_F(ImageClientTest, PostFailuresBecomeOneReadableMessage) {
  const std::string html = "<html>" + std::string(600, 'x');
  struct Case {
    const char* name;
    json answer;
    double timeout;
    ErrorCode code;
    std::string text;  // the whole message, or its start when `prefix`
    bool prefix;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"http 400",
       {{"status", 400}, {"json", {{"error", "bad size"}}}},
       30,
       ErrorCode::kUpstream,
       "请求失败（400，接口 /v1/images/generations，request_id=rid-1）：{\"error\":\"bad size\"}",
       false,
       false},
      {"html page cut at 500 characters",
       {{"status", 502}, {"text", html}, {"content_type", "text/html"}},
       30,
       ErrorCode::kUpstream,
       "请求失败（502，接口 /v1/images/generations，request_id=rid-1）：" + html.substr(0, 500),
       false,
       false},
      {"not an object",
       {{"json", json::array({1, 2})}},
       30,
       ErrorCode::kUpstream,
       "接口返回格式不正确",
       false,
       false},
      {"reset", {{"fail", "reset"}}, 30, ErrorCode::kUpstream, "网络连接失败：", true, true},
      {"closed", {{"fail", "close"}}, 30, ErrorCode::kUpstream, "网络连接失败：", true, false},
      {"time-out after sending",
       {{"delay_ms", 3000}, {"json", json::object()}},
       1,
       ErrorCode::kTimeout,
       "请求超时（接口 /v1/images/generations，request_id=rid-1）：",
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->script("POST", gateway::PATH_IMAGE_GENERATIONS, json::array({c.answer}));
    GenerateCall call = text_call();
    call.auth_headers.emplace_back("X-Request-ID", "rid-1");
    Failure f = failure_of([&] { client(c.timeout).generate(call); });
    EXPECT_EQ(f.code, c.code);
    if (c.prefix) {
      EXPECT_TRUE(f.text.starts_with(c.text)) << f.text;
    } else {
      EXPECT_EQ(f.text, c.text);
    }
    EXPECT_EQ(gateway::_is_retryable_network_error(f.text), c.retryable) << f.text;
  }
}

TEST(ImageClientJson, DecodingFailuresTellWhereAndWhat) {
  const std::string truncated = R"({"data": [{"b64_json": "abc")";
  Failure f = failure_of([&] {
    _decode_json_response(truncated, "/v1/images/generations", "rid", "application/json");
  });
  EXPECT_TRUE(f.text.starts_with("接口返回的 JSON 不完整或格式错误：")) << f.text;
  EXPECT_NE(
      f.text.find("（line 1, column 29, char 28；响应长度 28 字节；接口 "
                  "/v1/images/generations；request_id=rid；content-type=application/json；片段='" +
                  truncated + "'）"),
      std::string::npos)
      << f.text;

  // Lines and columns count characters; line breaks in the snippet are escaped; empty
  // request id and type read "-".
  const std::string multi = "{\r\n  \"名\": 1,\n  \"b\": nope\n}";
  f = failure_of([&] { _decode_json_response(multi, "/x", "", ""); });
  EXPECT_NE(f.text.find("（line 3, column 9, char 21；响应长度 28 字节；接口 /x；request_id=-；"
                        "content-type=-；片段='{\\r\\n  \"名\": 1,\\n  \"b\": nope\\n}'）"),
            std::string::npos)
      << f.text;

  // A number beyond a double is reported at its place, like a syntax error.
  f = failure_of([&] { _decode_json_response(R"({"n": 1e400})", "/n", "r", "application/json"); });
  EXPECT_TRUE(f.text.starts_with(
      "接口返回的 JSON 不完整或格式错误：number overflow parsing '1e400'（line 1, "
      "column 7, char 6；"))
      << f.text;

  f = failure_of([&] { _decode_json_response("<html>oops</html>", "/y", "r", "text/html"); });
  EXPECT_NE(f.text.find("char 0；"), std::string::npos) << f.text;
  EXPECT_NE(f.text.find("content-type=text/html"), std::string::npos);
  // Invalid UTF-8 is replaced, not refused.
  EXPECT_EQ(_decode_json_response("{\"a\": \"\xff\"}", "/z", "", "")["a"], "\xEF\xBF\xBD");
}

TEST_F(ImageClientTest, GetRetriesTransportFailuresTwiceAndFailsAtOnceOnHttpErrors) {
  const std::string endpoint = std::string(gateway::PATH_TASK_STATUS) + "?task_id=t1";
  gateway_->script(
      "GET", gateway::PATH_TASK_STATUS,
      json::array({{{"fail", "reset"}}, {{"fail", "close"}}, {{"json", {{"ok", 1}}}}}));
  EXPECT_EQ(client()._get_json(endpoint, "tok", {})["ok"], 1);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{0.8, 1.6}));

  gateway_->script("GET", gateway::PATH_TASK_STATUS, json::array({{{"fail", "reset"}}}), true);
  Failure f = failure_of([&] { client()._get_json(endpoint, "tok", {}); });
  EXPECT_TRUE(f.text.starts_with("任务查询失败：")) << f.text;
  EXPECT_EQ(gateway_->requests(gateway::PATH_TASK_STATUS).size(), 6u);

  gateway_->reset();
  gateway_->script("GET", "/v1/account/balance",
                   json::array({{{"status", 500}, {"text", "down"}}}));
  f = failure_of([&] { client()._get_json("/v1/account/balance", "tok", {}); });
  EXPECT_EQ(f.text, "账户查询失败（500，接口 /v1/account/balance，request_id=-）：down");
  EXPECT_EQ(gateway_->requests("/v1/account/balance").size(), 1u);
}

TEST_F(ImageClientTest, DownloadsSendCredentialsOnlyOverHttpsToTheGatewayHosts) {
  const HeaderList auth = build_request_headers(UNIFIED_ROUTE, "tok", "dev-1");
  const std::string path = gateway_->put_media("a.png", {{"png", {{"width", 4}, {"height", 4}}}});

  // Refused with credentials: tried again without them, as a browser.
  gateway_->script("GET", path, json::array({{{"status", 403}, {"text", "forbidden"}}}));
  EXPECT_EQ(client()._download(base() + path, auth).substr(1, 3), "PNG");
  json seen = gateway_->requests(path);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "ZelvorEcommerce/0.10.9");
  EXPECT_EQ(seen[0]["headers"]["accept"], "image/*");
  EXPECT_FALSE(seen[1]["headers"].contains("authorization"));
  EXPECT_FALSE(seen[1]["headers"].contains("x-device-id"));
  EXPECT_EQ(seen[1]["headers"]["user-agent"], "Mozilla/5.0");

  // Another host, or plain http on the gateway's own host: one attempt, no credentials.
  for (const std::string& url : {gateway_->other_host_url() + path, gateway_->plain_url() + path}) {
    gateway_->reset();
    gateway_->put_media("a.png", {{"png", {{"width", 4}, {"height", 4}}}});
    client()._download(url, auth);
    json only = gateway_->requests(path);
    ASSERT_EQ(only.size(), 1u) << url;
    EXPECT_FALSE(only[0]["headers"].contains("authorization")) << url;
    EXPECT_FALSE(only[0]["headers"].contains("x-device-id")) << url;
  }
}

TEST_F(ImageClientTest, ResultFilesTakeTheSuffixOfTheirBytes) {
  struct Case {
    json form;
    const char* suffix;
  };
  const Case cases[] = {{{{"image", "jpeg"}}, ".jpg"},
                        {{{"image", "webp"}}, ".webp"},
                        {{{"image", "gif"}}, ".gif"},
                        {{{"b64", "AAECAw=="}, {"content_type", "image/x-unknown"}}, ".png"}};
  json data = json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string path = gateway_->put_media("m" + std::to_string(i), cases[i].form);
    data.push_back({{"url", base() + path}});
  }
  data.push_back({{"note", "skipped"}});
  data.push_back("skipped too");
  auto paths = client().download_results({{"data", data}}, dir_.path(), {});
  ASSERT_EQ(paths.size(), std::size(cases));
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(paths[i].extension(), cases[i].suffix);
    EXPECT_TRUE(paths[i].stem().string().ends_with("-" + std::to_string(i + 1)));
  }
  EXPECT_EQ(failure_of([&] { client().download_results(json::object(), dir_.path(), {}); }).text,
            "接口没有返回图片结果");
  EXPECT_EQ(failure_of([&] {
              client().download_results({{"data", {1, json::object(), {{"b64_json", ""}}}}},
                                        dir_.path(), {});
            }).text,
            "接口没有返回可保存的图片");
}

TEST_F(ImageClientTest, FailedDownloadsNameTheHostDetailAndUrl) {
  const std::string host = "127.0.0.1:" + std::to_string(gateway_->port());
  auto message = [&](const std::string& detail, const std::string& url) {
    return "结果下载失败：" + detail + "；图床 " + host +
           " 未在 60 秒/次、180 秒总时限内返回图片。若这是新线路的图床域名，请把 " + host +
           " 加入网关的 IMAGE_RESULT_HOSTS 后重试。URL：" + url;
  };
  const std::string url = base() + "/media/none.png";
  gateway_->script("GET", "/media/none.png", json::array({{{"status", 404}, {"text", "gone"}}}),
                   true);
  EXPECT_EQ(failure_of([&] { client()._download(url, {}); }).text,
            message("HTTP 404，Content-Type: text/plain; charset=utf-8，响应：gone", url));

  gateway_->script("GET", "/media/none.png",
                   json::array({{{"text", "<html>"}, {"content_type", ""}}}), true);
  EXPECT_EQ(failure_of([&] { client()._download(url, {}); }).text,
            message("HTTP 200，Content-Type: unknown，响应：<html>", url));

  // A failed download stops the whole saving; files already written stay.
  std::string good = gateway_->put_media("good.png", {{"png", {{"width", 2}, {"height", 2}}}});
  json answer = {{"data", {{{"url", base() + good}}, {{"url", url}}}}};
  EXPECT_EQ(failure_of([&] { client().download_results(answer, dir_.path(), {}); }).code,
            ErrorCode::kUpstream);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A clock whose time leaps forward each time it is read, to reach the download deadline.
class LeapingClock : public Clock {
 public:
  explicit LeapingClock(std::vector<double> times) : times_(std::move(times)) {}
  double monotonic() const override {
    double t = times_[std::min(next_, times_.size() - 1)];
    ++next_;
    return t;
  }
  void sleep(double) const override {}

 private:
  std::vector<double> times_;
  mutable size_t next_ = 0;
};

TEST_F(ImageClientTest, TheDownloadDeadlineCoversBothAttempts) {
  const std::string path = "/media/slow.png";
  const std::string url = base() + path;
  gateway_->script("GET", path, json::array({{{"status", 403}, {"text", "no"}}}), true);
  // Deadline 0 + 180; the second attempt finds 0.5 s left and is not made.
  LeapingClock late({0, 0, 179.5});
  ImageClient c(base(), 30, late);
  Failure f = failure_of([&] { c._download(url, build_request_headers(UNIFIED_ROUTE, "t")); });
  EXPECT_TRUE(f.text.starts_with("结果下载失败：HTTP 403，")) << f.text;
  EXPECT_EQ(gateway_->requests(path).size(), 1u);

  gateway_->reset();
  LeapingClock spent({0, 179.5});
  ImageClient d(base(), 30, spent);
  f = failure_of([&] { d._download(url, {}); });
  EXPECT_TRUE(f.text.starts_with("结果下载失败：下载总时限 180 秒已用尽；")) << f.text;
  EXPECT_EQ(gateway_->requests(path).size(), 0u);
}

TEST_F(ImageClientTest, LayerJobIsCreatedAndWaitedFor) {
  const std::string source = write_png(dir_.path() + "/src.png", 16, 16);
  const HeaderList auth = build_request_headers(UNIFIED_ROUTE, "tok", "dev");
  auto job =
      client().create_layer_job("tok", source, auth, 4, 2048, std::string(12005, 'p'), false, "");
  EXPECT_EQ(job.job_id, "job-1");
  EXPECT_EQ(job.service_task_id, "svc-1");
  json sent = gateway_->requests(gateway::PATH_LAYER_JOBS).at(0)["json"];
  EXPECT_EQ(sent["layers"], 4);
  EXPECT_EQ(sent["resolution"], 2048);
  EXPECT_EQ(sent["prompt"].get<std::string>().size(), 12000u);
  EXPECT_EQ(sent["codex_assist"], false);
  EXPECT_EQ(sent["background_mode"], "preserve");
  EXPECT_EQ(sent["ai_reconstruct"], true);
  EXPECT_EQ(image::probe(*base64_decode_strict(sent["image_base64"].get<std::string>())).width, 16);

  gateway_->set_state({{"layer_job_polls", 2}});
  json manifest = client().wait_for_layer_job("tok", job.job_id, auth);
  EXPECT_EQ(manifest["status"], "COMPLETED");
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{4, 4}));

  struct Case {
    json create_answer;
    std::string text;
  };
  for (const Case& c : {Case{{{"ok", false}, {"error", "额度不足"}}, "额度不足"},
                        Case{{{"ok", true}, {"job_id", "  "}}, "拆层服务没有返回任务编号"}}) {
    gateway_->script("POST", gateway::PATH_LAYER_JOBS, json::array({{{"json", c.create_answer}}}));
    EXPECT_EQ(failure_of([&] { client().create_layer_job("tok", source, auth); }).text, c.text);
  }
}

TEST_F(ImageClientTest, LayerJobWaitEndsOnFailureTimeOutOrCancel) {
  const std::string path = std::string(gateway::PATH_LAYER_JOBS) + "/j%2F1";
  struct Case {
    const char* name;
    json answer;
    double timeout;
    bool cancel;
    std::string text;
    size_t polls;
  };
  const std::vector<Case> cases = {
      {"failed", {{"status", "failed"}}, 900, false, "拆层任务失败：FAILED", 1},
      {"not ok", {{"ok", false}, {"error", "源图无效"}}, 900, false, "源图无效", 1},
      {"completed without layers",
       {{"status", "COMPLETED"}, {"layers", json::array()}},
       900,
       false,
       "拆层任务完成但没有返回图层文件",
       1},
      {"time-out", {{"status", "RUNNING"}}, 10, false, "拆层任务等待超时，可稍后重试", 3},
      {"cancel", {{"status", "RUNNING"}}, 900, true, "已停止等待拆层任务", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->reset();
    gateway_->script("GET", path, json::array({{{"json", c.answer}}}), true);
    CancelEvent cancel(c.cancel);
    EXPECT_EQ(
        failure_of([&] { client().wait_for_layer_job("tok", "j/1", {}, &cancel, c.timeout); }).text,
        c.text);
    EXPECT_EQ(gateway_->requests(path).size(), c.polls);
  }
}

TEST_F(ImageClientTest, LayerManifestIsDownloadedInOrderUnderCleanNames) {
  std::string a = gateway_->put_media("a.png", {{"png", {{"width", 4}, {"height", 4}}}});
  std::string b = gateway_->put_media("b.png", {{"png", {{"width", 4}, {"height", 4}}}});
  json manifest = {{"job_id", "job/1 名字"},
                   {"source", {{"width", 640}, {"height", 480}}},
                   {"layers",
                    {{{"order", 2}, {"url", " " + base() + b + " "}, {"opacity", 0}},
                     {{"order", 1},
                      {"filename", "a b.PNG"},
                      {"image_url", base() + a},
                      {"name", "底图"},
                      {"confidence", 0.5}}}}};
  int role_calls = 0;
  LayerManifestSteps steps;
  steps.assign_roles = [&](std::vector<LayerRecord>& layers, const std::filesystem::path&) {
    ++role_calls;
    for (auto& l : layers) l.semantic_role = "background";
  };
  auto out = client().download_layer_manifest(manifest, dir_.path(), {}, steps);

  EXPECT_EQ(out.folder, std::filesystem::path(dir_.path()) / "拆层" / "job1名字");
  ASSERT_EQ(out.layers.size(), 2u);
  EXPECT_EQ(std::filesystem::path(out.layers[0].file_path).filename(), "01-a_b.PNG");
  EXPECT_EQ(std::filesystem::path(out.layers[1].file_path).filename(), "02-layer-02.png");
  EXPECT_EQ(out.layers[0].name, "底图");
  EXPECT_EQ(out.layers[1].name, "layer-02");
  EXPECT_EQ(out.layers[1].opacity, 1);
  EXPECT_EQ(out.layers[0].confidence, 0.5);
  EXPECT_EQ(out.source_width, 640);
  EXPECT_EQ(out.source_height, 480);
  EXPECT_EQ(role_calls, 1);
  EXPECT_TRUE(std::filesystem::exists(out.folder / "raw-manifest.json"));
  json written = json::parse(read_file_bytes(out.folder / "manifest.json"));
  EXPECT_EQ(written["semantic_mode"], "heuristic-v1");
  EXPECT_EQ(written["raw_layer_count"], 2);
  EXPECT_EQ(written["layer_count"], 2);
  EXPECT_EQ(written["layers"][0]["semantic_role"], "background");
  EXPECT_EQ(written["job_id"], "job/1 名字");

  // Roles from the service are kept: no local analysis, no raw manifest.
  manifest["semantic_mode"] = "service-v2";
  manifest["job_id"] = "";
  out = client().download_layer_manifest(manifest, dir_.path(), {}, steps);
  EXPECT_EQ(out.folder.filename(), "result");
  EXPECT_EQ(role_calls, 1);
  EXPECT_FALSE(std::filesystem::exists(out.folder / "raw-manifest.json"));
}

TEST_F(ImageClientTest, LayerManifestRefusals) {
  std::string jpeg = gateway_->put_media("l.jpg", {{"image", "jpeg"}});
  struct Case {
    json manifest;
    std::string text;
  };
  const std::vector<Case> cases = {
      {json::array(), "拆层服务返回格式不正确"},
      {{{"layers", json::array()}}, "拆层结果没有可下载的图层"},
      {{{"layers", {{{"url", base() + jpeg}}, "x"}}}, "拆层结果包含无效图层"},
      {{{"layers", {{{"url", "  "}}}}}, "第 1 个图层没有下载地址"},
      {{{"layers", {{{"url", base() + jpeg}}}}}, "第 1 个图层不是有效 PNG 文件"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        failure_of([&] { client().download_layer_manifest(c.manifest, dir_.path(), {}); }).text,
        c.text);
  }
  // The invalid entry was found before anything was downloaded.
  EXPECT_EQ(gateway_->requests(jpeg).size(), 1u);
}

TEST(ImageClientTls, UntrustedOrMisnamedCertificatesAreRefusedBeforeAnythingIsSent) {
  for (auto cert : {FakeGateway::Cert::kSelfSigned, FakeGateway::Cert::kWrongName}) {
    FakeGateway gateway(cert);
    ScopedEnv ca("ZELVOR_CA_BUNDLE", gateway.ca_path());
    GenerateCall call;
    call.credential = "tok";
    call.wish.prompt = "p";
    call.auth_headers = build_request_headers(UNIFIED_ROUTE, "tok", "d");
    Failure f = failure_of([&] { ImageClient(gateway.base_url()).generate(call); });
    EXPECT_TRUE(f.text.starts_with("网络连接失败：")) << f.text;
    const char* reason = cert == FakeGateway::Cert::kSelfSigned ? "certificate" : "127.0.0.1";
    EXPECT_NE(f.text.find(reason), std::string::npos) << f.text;
    EXPECT_EQ(gateway.requests().size(), 0u);
  }
}

}  // namespace
}  // namespace app::generation
