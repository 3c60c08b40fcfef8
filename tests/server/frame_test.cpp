// Frame rules that need handlers the route table does not have yet: body reading,
// error mapping and raw UTF-8, run in-process through handle_api_request.
#include <gtest/gtest.h>

#include "app/common/error.h"
#include "server/api_frame.h"
#include "server/server_context.h"

namespace server {
namespace {

app::http::Request make_request(std::string method, std::string target, std::string body = "") {
  app::http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.request_line = r.method + " " + r.target + " HTTP/1.1";
  r.headers = {{"Host", "127.0.0.1:18787"}};
  r.body = std::move(body);
  return r;
}

class FrameTest : public ::testing::Test {
 protected:
  FrameTest() {
    ctx_.allowed_origin = "http://front.test";
    table_ = {
        {"POST", "/echo",
         [](ApiRequest& r) {
           return ApiResponse{200, {{"got", r.body()}}};
         }},
        {"POST", "/echo-twice",
         [](ApiRequest& r) {
           r.body();
           return ApiResponse{200, {{"got", r.body()}}};
         }},
        {"GET", "/query",
         [](ApiRequest& r) {
           return ApiResponse{200,
                              {{"q", r.query}, {"first", r.param("a")}, {"none", r.param("zz")}}};
         }},
        {"GET", "/conflict",
         [](ApiRequest&) -> ApiResponse {
           throw app::AppError(app::ErrorCode::kConflict, "插件版本不匹配",
                               {{"plugin_version_mismatch", true}});
         }},
        {"GET", "/crash", [](ApiRequest&) -> ApiResponse { throw std::runtime_error("boom"); }},
        {"GET", "/timeout",
         [](ApiRequest&) -> ApiResponse {
           throw app::AppError(app::ErrorCode::kTimeout, "Photoshop 连接等待超时");
         }},
        {"GET", "/chinese",
         [](ApiRequest&) {
           return ApiResponse{200, {{"msg", "脚本已保存"}}};
         }},
    };
  }

  app::http::Response call(app::http::Request r) { return handle_api_request(ctx_, r, table_); }

  ServerContext ctx_;
  std::vector<Route> table_;
};

TEST_F(FrameTest, BodyRules) {
  struct Case {
    const char* body;
    int status;
    std::string answer_start;
  };
  const Case cases[] = {
      {"", 200, R"({"got":{}})"},
      {R"({"a":[1,"二"]})", 200, R"({"got":{"a":[1,"二"]}})"},
      {"not json", 500,
       R"({"error":"请求内容不是有效的 JSON，请检查发送的内容（第 1 行第 2 列：syntax error while parsing value - invalid literal）"})"},
      {"[1,2]", 500, R"({"error":"请求内容不是 JSON 对象"})"},
      {"\"text\"", 500, R"({"error":"请求内容不是 JSON 对象"})"},
      {"{\"a\":\"\xff\"}", 500, R"({"error":"请求内容不是 UTF-8 文本"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call(make_request("POST", "/echo", c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.rfind(c.answer_start, 0), 0u) << r.body;
  }
  // A handler may ask for the body again; it is parsed once.
  EXPECT_EQ(call(make_request("POST", "/echo-twice", R"({"x":1})")).body, R"({"got":{"x":1}})");
}

TEST_F(FrameTest, QueryParsing) {
  auto r = call(make_request("GET", "/query?a=1&a=two+words&b=%E4%BA%8C&empty=&flag&c=%2B%zz"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"first":"1","none":"","q":{"a":["1","two words"],"b":["二"],"c":["+%zz"]}})");
}

TEST_F(FrameTest, ErrorsMapToStatusAndBody) {
  auto conflict = call(make_request("GET", "/conflict"));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, R"({"error":"插件版本不匹配","plugin_version_mismatch":true})");

  ::testing::internal::CaptureStderr();
  auto crash = call(make_request("GET", "/crash"));
  const std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(crash.status, 500);
  EXPECT_EQ(crash.body, R"({"error":"boom"})");
  EXPECT_NE(trace.find("GET /crash HTTP/1.1"), std::string::npos);
  EXPECT_NE(trace.find("boom"), std::string::npos);
}

TEST_F(FrameTest, HandledErrorsLogOneLineAndOnlyRealFaultsATrace) {
  struct Case {
    app::http::Request request;
    int status;
    std::string out;  // stdout
    bool trace;       // "Unhandled ..." on stderr
  };
  const Case cases[] = {
      {make_request("GET", "/timeout"), 504,
       "[api] WARN request_failed status=504 \"GET /timeout HTTP/1.1\" Photoshop 连接等待超时\n"
       "[api] \"GET /timeout HTTP/1.1\" 504 -\n",
       false},
      {make_request("POST", "/echo", "{bad"), 500, "[api] WARN request_failed status=500", false},
      {make_request("GET", "/conflict"), 409, "[api] \"GET /conflict HTTP/1.1\" 409 -\n", false},
      {make_request("GET", "/crash"), 500, "[api] \"GET /crash HTTP/1.1\" 500 -\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.request_line);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = call(c.request);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
    EXPECT_EQ(err.find("Unhandled error while serving") != std::string::npos, c.trace) << err;
  }
}

TEST_F(FrameTest, NonAsciiIsWrittenRaw) {
  auto r = call(make_request("GET", "/chinese"));
  EXPECT_EQ(r.body, "{\"msg\":\"脚本已保存\"}");
}

TEST_F(FrameTest, RequestLogLine) {
  ::testing::internal::CaptureStdout();
  call(make_request("GET", "/chinese?x=1"));
  call(make_request("PATCH", "/x"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[api] \"GET /chinese?x=1 HTTP/1.1\" 200 -\n[api] \"PATCH /x HTTP/1.1\" 501 -\n");
}

TEST(RequestPath, CutsQueryAuthorityAndTrailingSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/health", "/api/health"},
      {"/api/health/", "/api/health"},
      {"/api/health///?x=/", "/api/health"},
      {"/", ""},
      {"", ""},
      {"/a?b/", "/a"},
      // absolute form: the path follows the authority
      {"http://127.0.0.1:18787/api/health/?x=1", "/api/health"},
      {"HTTPS://localhost/api/health", "/api/health"},
      {"http://localhost?x=/y/", ""},
      {"http://localhost", ""},
      {"/api/http://x/", "/api/http://x"},
      {"ftp://localhost/api/health", "ftp://localhost/api/health"},
  };
  for (auto [target, path] : cases) EXPECT_EQ(request_path(target), path) << target;

  EXPECT_EQ(target_authority("http://127.0.0.1:1/a?b"), "127.0.0.1:1");
  EXPECT_EQ(target_authority("Http://evil.test?x"), "evil.test");
  EXPECT_FALSE(target_authority("/api/health?u=http://evil.test/"));
  EXPECT_FALSE(target_authority("/x://y"));
}

TEST(HostAllowed, LoopbackNamesOnly) {
  for (const char* ok : {"127.0.0.1", "127.0.0.1:18787", "localhost", "LocalHost:1", "[::1]",
                         "[::1]:8787", "localhost:"})
    EXPECT_TRUE(host_allowed(ok)) << ok;
  for (const char* bad :
       {"evil.test", "127.0.0.1.evil.test", "localhost.evil", "[::1]x", "127.0.0.1:80:80",
        "localhost:8a", "[::2]", "0.0.0.0", "[::1", "127.0.0.2", "localhost."})
    EXPECT_FALSE(host_allowed(bad)) << bad;
}

}  // namespace
}  // namespace server
