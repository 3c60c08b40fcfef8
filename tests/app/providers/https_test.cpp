#include "app/providers/https.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/providers/fake_provider.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace app::providers {
namespace {

using providers_test::FakeProvider;
using testsupport::ScopedEnv;

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    certs_ =
        new providers_test::TestCertificates(providers_test::make_test_certificates(dir_->path()));
    server_ = new FakeProvider(certs_->server_pem, certs_->server_key);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete certs_;
    delete dir_;
  }
  static HttpsRequest get(const std::string& path) {
    HttpsRequest r;
    r.url = server_->base_url() + path;
    r.timeout_seconds = 10;
    return r;
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline providers_test::TestCertificates* certs_ = nullptr;
  static inline FakeProvider* server_ = nullptr;
  ScopedEnv ca_{CA_BUNDLE_ENV, certs_->ca_pem};
};

TEST_F(HttpsTest, ErrorStatusesAreAnswersWithHeaders) {
  auto response = https_request(get("/status/503"));
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "status 503");
  EXPECT_EQ(response.header("x-fake"), "yes");
  EXPECT_EQ(response.header("content-type"), "text/plain");
  EXPECT_EQ(response.header("missing"), "");
}

TEST_F(HttpsTest, HeadersGoOutAsGivenEvenWhenEmpty) {
  auto request = get("/headers");
  request.headers = {{"X-Device-ID", ""}, {"Authorization", "Bearer t"}, {"X-Plugin-Version", "v"}};
  auto sent = nlohmann::json::parse(https_request(request).body);
  EXPECT_EQ(sent["x-device-id"], "");
  EXPECT_EQ(sent["authorization"], "Bearer t");
  EXPECT_EQ(sent["x-plugin-version"], "v");
  EXPECT_FALSE(sent.contains("expect"));
}

TEST_F(HttpsTest, RedirectsOnlyWhenAsked) {
  EXPECT_EQ(https_request(get("/redirect")).status, 302);
  auto request = get("/redirect");
  request.follow_redirects = true;
  auto response = https_request(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "status 200");
}

TEST_F(HttpsTest, StreamedBodyAndAbort) {
  auto request = get("/big");
  size_t received = 0;
  request.on_body = [&](std::string_view chunk) {
    received += chunk.size();
    return true;
  };
  auto response = https_request(request);
  EXPECT_EQ(received, size_t(1) << 20);
  EXPECT_TRUE(response.body.empty());

  request.on_body = [](std::string_view) { return false; };
  try {
    https_request(request);
    FAIL() << "an aborted transfer must throw";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportErrorKind::kAborted);
    EXPECT_TRUE(e.connected());
  }
}

TEST_F(HttpsTest, TransportFailuresByKind) {
  struct Case {
    std::string url;
    TransportErrorKind kind;
    bool connected;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/x", TransportErrorKind::kSetup, false},
      {"https://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/",
       TransportErrorKind::kNetwork, false},
  };
  for (const auto& c : cases) {
    HttpsRequest r;
    r.url = c.url;
    r.timeout_seconds = 5;
    try {
      https_request(r);
      ADD_FAILURE() << c.url;
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.url << ": " << e.what();
      EXPECT_EQ(e.connected(), c.connected) << c.url;
    }
  }
}

TEST(CaBundle, EnvironmentWinsEvenWhenMissing) {
  ScopedEnv env(CA_BUNDLE_ENV, "/nonexistent/bundle.pem");
  EXPECT_EQ(ca_bundle_path(), std::filesystem::path("/nonexistent/bundle.pem"));
  EXPECT_EQ(ssl_context().ca_bundle, ca_bundle_path());
  ScopedEnv empty(CA_BUNDLE_ENV, "");
  EXPECT_NE(ca_bundle_path(), std::filesystem::path(""));
}

}  // namespace
}  // namespace app::providers
