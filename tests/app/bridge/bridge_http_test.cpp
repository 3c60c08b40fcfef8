// The bridge HTTP endpoint through real loopback requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/bridge/bridge_server.h"
#include "app/bridge/detail/bridge_http.h"
#include "app/common/fs.h"
#include "bridge_fixture.h"
#include "support/http_client.h"
#include "support/process.h"

namespace app::bridge {
namespace {

using nlohmann::json;
using testsupport::http_request;

class BridgeHttpTest : public testing::Test {
 protected:
  void SetUp() override { bridge = bridgetest::start_test_bridge(); }
  testsupport::HttpReply get(const std::string& target, const std::string& headers = "") {
    return http_request(bridge->port(), "GET", target, "", headers);
  }
  testsupport::HttpReply post(const std::string& target, const std::string& body) {
    return http_request(bridge->port(), "POST", target, body);
  }
  static json body(const testsupport::HttpReply& r) { return json::parse(r.body); }

  std::unique_ptr<BridgeServer> bridge;
};

TEST_F(BridgeHttpTest, JsonAnswersCarryTheCommonHeaders) {
  auto r = get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(r.headers["access-control-allow-origin"], bridgetest::kFrontOrigin);
  EXPECT_EQ(r.headers["server"].rfind("ZelvorEcommerceBridge/0.1", 0), 0u);
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_EQ(body(r), json({{"ok", true},
                           {"service", "zelvor-ecommerce-workbench"},
                           {"version", "0.10.9"},
                           {"photoshop_connected", false},
                           {"workflow", "gpt-image"}}));
}

TEST_F(BridgeHttpTest, RegistrationPollingAndResults) {
  EXPECT_EQ(body(get("/bridge/commands/next")), json({{"ok", true}, {"command", nullptr}}));
  EXPECT_EQ(body(get("/bridge/photoshop")), json({{"ok", true},
                                                  {"connected", false},
                                                  {"photoshop", json::object()},
                                                  {"workflow", "gpt-image"},
                                                  {"open_requested_at", 0},
                                                  {"focus_requested_at", 0}}));

  EXPECT_EQ(body(post("/bridge/register", R"({"device_id":"dev","plugin_version":" 0.9.2 "})")),
            json({{"ok", true}}));
  json ps = body(get("/bridge/photoshop"));
  EXPECT_EQ(ps["connected"], true);
  EXPECT_EQ(ps["photoshop"]["device_id"], "dev");
  EXPECT_EQ(ps["photoshop"]["plugin_version"], "0.9.2");
  EXPECT_TRUE(ps["photoshop"]["last_seen"].is_number_integer());
  EXPECT_EQ(body(get("/health"))["photoshop_connected"], true);

  json queued = body(
      post("/bridge/command", R"({"type":"import-results","payload":{"file_paths":["a.png"]}})"));
  ASSERT_EQ(queued["ok"], true);
  const std::string id = queued["id"];
  EXPECT_EQ(body(get("/bridge/command-result?id=" + id)),
            json({{"ok", true}, {"id", id}, {"result", nullptr}}));
  json next = body(get("/bridge/commands/next"));
  EXPECT_EQ(next["command"]["id"], id);
  EXPECT_EQ(next["command"]["type"], "import-results");
  EXPECT_EQ(next["command"]["payload"], json({{"file_paths", {"a.png"}}}));
  EXPECT_EQ(body(get("/bridge/commands/next"))["command"], nullptr);

  EXPECT_EQ(body(post("/bridge/command-result",
                      json({{"id", id}, {"result", {{"ok", true}, {"n", 2}}}}).dump())),
            json({{"ok", true}}));
  EXPECT_EQ(body(get("/bridge/command-result?id=" + id))["result"], json({{"ok", true}, {"n", 2}}));
  // An empty result reads as an empty object; an unknown id is answered ok.
  post("/bridge/command-result", json({{"id", id}, {"result", 0}}).dump());
  EXPECT_EQ(body(get("/bridge/command-result?id=" + id))["result"], json::object());
  EXPECT_EQ(body(post("/bridge/command-result", R"({"id":"nope","result":{"ok":true}})")),
            json({{"ok", true}}));

  // A command without type or payload is accepted.
  json bare = body(post("/bridge/command", ""));
  EXPECT_EQ(bare["ok"], true);
  json bare_next = body(get("/bridge/commands/next"));
  EXPECT_EQ(bare_next["command"]["type"], "");
  EXPECT_EQ(bare_next["command"]["payload"], json::object());
}

TEST_F(BridgeHttpTest, OpenAndFocusRequests) {
  EXPECT_EQ(body(post("/bridge/open", R"({"workflow":"outpaint"})")),
            json({{"ok", true}, {"workflow", "outpaint"}}));
  EXPECT_EQ(body(post("/bridge/open", R"({"workflow":"x"})"))["workflow"], "gpt-image");
  EXPECT_EQ(body(post("/bridge/open", ""))["workflow"], "gpt-image");
  json first = body(get("/bridge/photoshop"));
  EXPECT_EQ(body(post("/bridge/focus", "")), json({{"ok", true}}));
  EXPECT_EQ(body(post("/bridge/focus", "{}")), json({{"ok", true}}));
  json after = body(get("/bridge/photoshop"));
  EXPECT_GT(after["focus_requested_at"].get<int64_t>(), 0);
  EXPECT_EQ(after["open_requested_at"], first["open_requested_at"]);
  EXPECT_EQ(after["workflow"], "gpt-image");
}

TEST_F(BridgeHttpTest, ErrorsAndFallbacks) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // empty: only the status is checked
  } cases[] = {
      {"GET", "/nope", "", 404, "本地后台没有这个地址"},
      {"POST", "/bridge/health", "", 404, "本地后台没有这个地址"},
      {"POST", "/health", "", 404, "本地后台没有这个地址"},
      {"GET", "/health/", "", 404, "本地后台没有这个地址"},
      {"POST", "/bridge/register", "{bad", 400, ""},
      {"POST", "/nope", "{bad", 400, ""},
      {"POST", "/bridge/command", "[1]", 400, "请求内容不是 JSON 对象"},
      {"POST", "/bridge/open", "\"text\"", 400, "请求内容不是 JSON 对象"},
      {"POST", "/bridge/command", std::string(3 << 20, ' '), 400, "本地请求过大"},
  };
  for (const auto& c : cases) {
    auto r = http_request(bridge->port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    json b = json::parse(r.body);
    EXPECT_EQ(b["ok"], false) << c.target;
    if (!c.error.empty())
      EXPECT_EQ(b["error"], c.error) << c.target;
    else
      EXPECT_FALSE(b["error"].get<std::string>().empty());
  }
  EXPECT_FALSE(bridge->state().next_command());  // nothing was queued by the bad bodies
}

TEST_F(BridgeHttpTest, PreflightAndForeignOrigins) {
  auto r = http_request(bridge->port(), "OPTIONS", "/anything");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.headers["access-control-allow-origin"], bridgetest::kFrontOrigin);
  EXPECT_EQ(r.headers["access-control-allow-headers"], "*");
  EXPECT_EQ(r.headers["access-control-allow-methods"], "GET,POST,OPTIONS");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.headers.count("content-length"), 0u);  // a 204 announces no body

  auto foreign = get("/health", "Origin: http://evil.example");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(json::parse(foreign.body)["ok"], false);
  EXPECT_EQ(get("/health", std::string("Origin: ") + bridgetest::kFrontOrigin).status, 200);
}

TEST_F(BridgeHttpTest, ForeignHostNamesAreRefused) {
  const std::string port = std::to_string(bridge->port());
  struct Case {
    std::string request_head;
    int status;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: evil.example:" + port, 403},
      {"GET /bridge/commands/next HTTP/1.1\r\nHost: 127.0.0.1.evil.example", 403},
      {"GET http://evil.example/health HTTP/1.1\r\nHost: 127.0.0.1:" + port, 403},
      {"GET /health HTTP/1.1\r\nHost: localhost:" + port, 200},
      {"GET /health HTTP/1.1\r\nHost: [::1]:" + port, 200},
      {"GET /health HTTP/1.0", 200},  // no Host at all
  };
  for (const Case& c : cases) {
    auto r =
        testsupport::send_raw(bridge->port(), c.request_head + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.request_head;
    if (c.status == 403) {
      EXPECT_EQ(body(r), json({{"ok", false}, {"error", "拒绝访问：请求的主机名不是本机地址"}}));
    }
  }
}

TEST_F(BridgeHttpTest, FileServingOnlyForExactAllowedTexts) {
  testsupport::TempDir home;
  std::filesystem::create_directories(home.path() + "/sub");
  {
    std::ofstream(home.path() + "/a.png", std::ios::binary) << std::string("\x89PNG\0\1", 6);
    std::ofstream(home.path() + "/notes.TXT") << "hi";
    std::ofstream(home.path() + "/blob.xyz") << "b";
  }
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  const std::string abs_png = home.path() + "/a.png";
  bridge->state().enqueue_command(
      "import-results", {{"file_paths",
                          {"~/a.png", home.path() + "/notes.TXT", home.path() + "/blob.xyz",
                           home.path() + "/sub", home.path() + "/missing.png"}}});
  auto fetch = [&](const std::string& p) { return get("/bridge/file?path=" + p); };

  auto png = fetch("~/a.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body, std::string("\x89PNG\0\1", 6));
  EXPECT_EQ(png.headers["content-type"], "image/png");
  EXPECT_EQ(png.headers["content-length"], "6");
  EXPECT_EQ(png.headers["access-control-allow-origin"], bridgetest::kFrontOrigin);
  EXPECT_EQ(fetch(home.path() + "/notes.TXT").headers["content-type"], "text/plain");
  EXPECT_EQ(fetch(home.path() + "/blob.xyz").headers["content-type"], "application/octet-stream");

  struct Case {
    std::string path, error;
  } refused[] = {
      {"", "无法读取本地结果文件：缺少 path 参数"},
      {abs_png, "无法读取本地结果文件：该文件未由工作台授权给 Photoshop"},  // same file, other text
      {"/etc/hosts", "无法读取本地结果文件：该文件未由工作台授权给 Photoshop"},
      {home.path() + "/sub", "无法读取本地结果文件：" + home.path() + "/sub"},
      {home.path() + "/missing.png", "无法读取本地结果文件：" + home.path() + "/missing.png"},
  };
  for (const auto& c : refused) {
    auto r = fetch(c.path);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(json::parse(r.body), json({{"ok", false}, {"error", c.error}})) << c.path;
  }
  if (old_home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST(BridgeContentType, GuessedFromTheExtension) {
  EXPECT_EQ(detail::guess_content_type("a.JPG"), "image/jpeg");
  EXPECT_EQ(detail::guess_content_type("a.webp"), "image/webp");
  EXPECT_EQ(detail::guess_content_type("a.psd"), "image/vnd.adobe.photoshop");
  EXPECT_EQ(detail::guess_content_type("README"), "application/octet-stream");
}

}  // namespace
}  // namespace app::bridge
