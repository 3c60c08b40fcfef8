#include "app/gateway/gateway.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/error_text.h"
#include "support/scoped_env.h"

namespace app::gateway {
namespace {

using testsupport::invalid_input_text;
using testsupport::ScopedEnv;

TEST(GatewayContract, BaseAddressesComeFromTheEnvironmentElseTheBuildDefaults) {
  {
    ScopedEnv g(GATEWAY_BASE_URL_ENV, std::nullopt);
    ScopedEnv d(DIRECT_BASE_URL_ENV, "  \t");  // blank counts as unset
    EXPECT_EQ(gateway_base_url(), default_gateway_base_url());
    EXPECT_EQ(direct_base_url(), default_direct_base_url());
    EXPECT_TRUE(default_gateway_base_url().starts_with("https://"));
    EXPECT_TRUE(default_direct_base_url().starts_with("https://"));
  }
  ScopedEnv g(GATEWAY_BASE_URL_ENV, " https://gw.test:8443/// ");
  ScopedEnv d(DIRECT_BASE_URL_ENV, "https://direct.test/base/");
  EXPECT_EQ(gateway_base_url(), "https://gw.test:8443");
  EXPECT_EQ(direct_base_url(), "https://direct.test/base");
}

TEST(GatewayContract, SessionHeadersAndVersions) {
  EXPECT_EQ(user_agent(), "ZelvorEcommerce/0.10.9");
  EXPECT_EQ(plugin_version(), "zelvor-ecommerce/0.10.9");
  providers::HeaderList expected = {{"Authorization", "Bearer tok"},
                                    {"X-Device-ID", "dev-1"},
                                    {"X-Plugin-Version", "zelvor-ecommerce/0.10.9"}};
  EXPECT_EQ(session_headers("tok", "dev-1"), expected);
}

TEST(GatewayContract, RequestHeadersOfTheUnifiedRouteAndOfAnOwnService) {
  providers::HeaderList unified = {{"Authorization", "Bearer tok-123"},
                                   {"X-Device-ID", "dev-1"},
                                   {"X-Plugin-Version", "zelvor-ecommerce/0.10.9"}};
  EXPECT_EQ(build_request_headers("统一入口", "  tok-123 \n", " dev-1 "), unified);
  EXPECT_EQ(build_request_headers("自有服务", " sk-1 "),
            (providers::HeaderList{{"Authorization", "Bearer sk-1"}}));
  EXPECT_EQ(invalid_input_text([] { build_request_headers("统一入口", "   "); }), "请先登录");
  EXPECT_EQ(invalid_input_text([] { build_request_headers("自有服务", ""); }), "请填写 API Key");
}

TEST(GatewayContract, RetryableNetworkErrorsFollowTheirWording) {
  struct Case {
    const char* message;
    bool retryable;
  };
  const Case cases[] = {
      {"网络错误：Could not resolve host", true},
      {"任务查询失败：网络错误", true},
      {"SSL: EOF occurred in violation of protocol", true},
      {"网络连接失败：Recv failure: Connection reset by peer", true},
      {"网络连接失败：Failed to connect: Connection REFUSED", true},
      {"Remote end closed connection without response", true},
      {"网络连接失败：Operation timed out after 600000 milliseconds", false},
      {"请求失败（500，接口 /v1/images/generations，request_id=-）：boom", false},
      {"unexpected eof while reading", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_is_retryable_network_error(c.message), c.retryable) << c.message;
  }
  EXPECT_TRUE(_is_retryable_network_error(std::runtime_error("connection reset")));
}

TEST(GatewayContract, CredentialsGoOnlyOverHttpsToTheTwoGatewayHosts) {
  ScopedEnv g(GATEWAY_BASE_URL_ENV, "https://GW.test:8443");
  ScopedEnv d(DIRECT_BASE_URL_ENV, "https://direct.test");
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://gw.test:8443/media/a.png", true},
      {"https://gw.test/media/a.png", true},  // the host counts, not the port
      {"HTTPS://Direct.Test/x?y=1", true},
      {"http://gw.test:8443/media/a.png", false},  // never in the clear
      {"https://cdn.test/a.png", false},
      {"https://gw.test.evil.test/a.png", false},
      {"https://gw.test@evil.test/a.png", false},  // user info is not the host
      {"https://evil.test/?u=https://gw.test/", false},
      {"ftp://gw.test/a.png", false},
      {"gw.test/a.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(credentials_allowed_for(c.url), c.allowed) << c.url;
  EXPECT_EQ(url_host("https://[::1]:9/x"), "::1");
}

}  // namespace
}  // namespace app::gateway
