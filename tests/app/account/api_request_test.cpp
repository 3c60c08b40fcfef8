// The gateway JSON request through the product's HTTPS layer against the fake gateway:
// what it sends, and the text users read for each way a call can fail.
#include "app/account/api_request.h"

#include <gtest/gtest.h>

#include "support/fake_gateway.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace app::account {
namespace {

using nlohmann::json;
using testsupport::FakeGateway;

class ApiRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gateway_ = new FakeGateway(); }
  static void TearDownTestSuite() { delete gateway_; }
  void SetUp() override { gateway_->reset(); }

  static ApiCall call(const std::string& method, const std::string& path, json body = nullptr) {
    ApiCall c;
    c.method = method;
    c.url = gateway_->base_url() + path;
    c.body = std::move(body);
    c.timeout_seconds = 10;
    return c;
  }
  // The user's text of a failing call.
  static std::string failure(const ApiCall& c) {
    try {
      api_request(c);
    } catch (const ApiError& e) {
      return e.what();
    }
    return "(no failure)";
  }

  static inline FakeGateway* gateway_ = nullptr;
  testsupport::ScopedEnv ca_{providers::CA_BUNDLE_ENV, gateway_->ca_path()};
};

TEST_F(ApiRequestTest, SendsJsonWithTheSharedHeadersAndReturnsTheAnswer) {
  gateway_->script("POST", "/x", json::array({{{"json", {{"ok", true}, {"n", {1, 2}}}}}}));
  ApiCall c = call("POST", "/x", {{"email", "a@b.cn"}, {"名", "值"}});
  c.headers = {{"Authorization", "Bearer t1"}, {"X-Device-ID", "dev"}};
  EXPECT_EQ(api_request(c), json({{"ok", true}, {"n", {1, 2}}}));

  gateway_->script("GET", "/y", json::array({{{"json", json::array({1})}}, {{"text", " "}}}));
  EXPECT_EQ(api_request(call("GET", "/y", json::object())), json::array({1}));  // as it is
  EXPECT_EQ(api_request(call("GET", "/y")), json::object());                    // an empty answer

  json seen = gateway_->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["json"], json({{"email", "a@b.cn"}, {"名", "值"}}));
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "ZelvorEcommerce/0.10.9");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer t1");
  EXPECT_EQ(seen[0]["headers"]["x-device-id"], "dev");
  for (int i : {1, 2}) {
    EXPECT_EQ(seen[i]["headers"]["content-type"], "application/json");  // also on GET
    EXPECT_EQ(seen[i]["body_size"], 0);  // an empty object sends no body
  }
}

TEST_F(ApiRequestTest, RefusalsReadAsTheGatewaysOwnText) {
  const std::string page =
      "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>" +
      std::string(300, 'x') + "</body></html>";
  const std::pair<json, std::string> cases[] = {
      {{{"status", 401}, {"json", {{"error", "邮箱或密码错误"}, {"message", "m"}}}},
       "邮箱或密码错误"},
      {{{"status", 400}, {"json", {{"message", "验证码无效"}}}}, "验证码无效"},
      {{{"status", 400}, {"json", {{"error", ""}, {"message", "验证码无效"}}}}, "验证码无效"},
      {{{"status", 403}, {"json", {{"error", {{"message", "账号已停用"}, {"code", 7}}}}}},
       "账号已停用"},
      {{{"status", 409}, {"json", {{"code", 42}}}}, R"({"code":42})"},
      {{{"status", 500}, {"text", page}, {"content_type", "text/html"}},
       "HTTP 500: " + page.substr(0, 200)},
      {{{"status", 503}, {"text", std::string(250, 'x') + "服务"}},
       "HTTP 503: " + std::string(200, 'x')},
      {{{"status", 502}, {"text", std::string(199, 'x') + "维护中"}},
       "HTTP 502: " + std::string(199, 'x') + "维"},  // characters, not bytes
      {{{"status", 502}, {"json", json::array({"busy"})}}, R"(HTTP 502: ["busy"])"},
      {{{"status", 200}, {"text", "<html>portal</html>"}},
       "网关返回的内容无法解析：<html>portal</html>"},
  };
  for (const auto& [answer, text] : cases) {
    gateway_->script("POST", "/r", json::array({answer}));
    EXPECT_EQ(failure(call("POST", "/r", {{"a", 1}})), text) << answer.dump();
  }
  gateway_->script("POST", "/r", json::array({{{"status", 418}, {"json", {{"error", "x"}}}}}));
  try {
    api_request(call("POST", "/r"));
    ADD_FAILURE() << "no failure";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 418);
    EXPECT_FALSE(e.transport());
  }
}

TEST_F(ApiRequestTest, TransportFailuresAndTheirTexts) {
  gateway_->script("GET", "/t", json::array({{{"fail", "reset"}}, {{"fail", "close"}}}));
  EXPECT_EQ(failure(call("GET", "/t")).rfind("网络错误：", 0), 0u);
  EXPECT_EQ(failure(call("GET", "/t")).rfind("网络错误：", 0), 0u);

  ApiCall closed = call("GET", "/t");
  closed.url = "https://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/t";
  const std::string refused = failure(closed);
  EXPECT_EQ(refused.rfind("网络错误：", 0), 0u) << refused;

  // Fractions of the time-out are dropped: 1.9 s waits 1 s, not 2.
  gateway_->script("GET", "/slow", json::array({{{"delay_ms", 1600}, {"json", {{"ok", true}}}}}));
  ApiCall slow = call("GET", "/slow");
  slow.timeout_seconds = 1.9;
  EXPECT_EQ(failure(slow).rfind("网络错误：", 0), 0u);
}

TEST_F(ApiRequestTest, NothingIsSentWithoutVerifiedTls) {
  for (FakeGateway::Cert cert : {FakeGateway::Cert::kSelfSigned, FakeGateway::Cert::kWrongName}) {
    FakeGateway untrusted(cert);
    testsupport::ScopedEnv ca(providers::CA_BUNDLE_ENV, untrusted.ca_path());
    ApiCall c = call("POST", "/v1/auth/login", {{"password", "secret-1"}});
    c.url = untrusted.base_url() + "/v1/auth/login";
    EXPECT_EQ(failure(c), "SSL 连接失败，请检查网络");
    EXPECT_EQ(untrusted.requests().size(), 0u);
  }
  // The same endpoints over plain http are never called.
  ApiCall plain = call("POST", "/v1/auth/login", {{"password", "secret-1"}});
  plain.url = gateway_->plain_url() + "/v1/auth/login";
  EXPECT_EQ(failure(plain), "SSL 连接失败，请检查网络");
  EXPECT_EQ(gateway_->requests().size(), 0u);
}

}  // namespace
}  // namespace app::account
