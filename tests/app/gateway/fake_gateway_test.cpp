// The fake gateway's control interface, exercised through the product's HTTPS layer.
#include "support/fake_gateway.h"

#include <gtest/gtest.h>

#include "app/providers/https.h"
#include "support/scoped_env.h"

namespace {

using app::providers::https_request;
using app::providers::HttpsRequest;
using app::providers::TransportError;
using nlohmann::json;

class FakeGatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gateway_ = new testsupport::FakeGateway(); }
  static void TearDownTestSuite() { delete gateway_; }
  void SetUp() override { gateway_->reset(); }

  static HttpsRequest request(const std::string& method, const std::string& url,
                              std::string body = "", std::string type = "application/json") {
    HttpsRequest r;
    r.method = method;
    r.url = url;
    r.body = std::move(body);
    if (!r.body.empty()) r.headers.push_back({"Content-Type", type});
    r.headers.push_back({"Authorization", "Bearer t"});
    r.timeout_seconds = 10;
    return r;
  }

  static inline testsupport::FakeGateway* gateway_ = nullptr;
  testsupport::ScopedEnv ca_{app::providers::CA_BUNDLE_ENV, gateway_->ca_path()};
};

TEST_F(FakeGatewayTest, ScriptedAnswersComeInOrderThenTheModuleDefault) {
  gateway_->script("POST", "/v1/images/generations",
                   json::array({{{"status", 500}, {"json", {{"error", "first"}}}},
                                {{"status", 200}, {"json", {{"url", "{{other}}/media/x.png"}}}}}));
  const std::string url = gateway_->base_url() + "/v1/images/generations";
  auto first = https_request(request("POST", url, R"({"size":"8x4","n":1})"));
  EXPECT_EQ(first.status, 500);
  auto second = https_request(request("POST", url, R"({"size":"8x4","n":1})"));
  EXPECT_EQ(json::parse(second.body)["url"], gateway_->other_host_url() + "/media/x.png");
  auto third = json::parse(https_request(request("POST", url, R"({"size":"8x4","n":2})")).body);
  ASSERT_EQ(third["data"].size(), 2u);  // the images module answers now
  EXPECT_TRUE(third["data"][0].contains("b64_json"));

  json seen = gateway_->requests("/v1/images/generations");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2]["json"]["n"], 2);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer t");
  EXPECT_EQ(seen[0]["scheme"], "https");
}

TEST_F(FakeGatewayTest, FailureModesReachTheClientAsTransportErrors) {
  gateway_->script("GET", "/x", json::array({{{"fail", "reset"}}, {{"fail", "close"}}}));
  for (const char* expected : {"reset", ""}) {
    try {
      https_request(request("GET", gateway_->base_url() + "/x"));
      ADD_FAILURE() << "no transport error";
    } catch (const TransportError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

TEST_F(FakeGatewayTest, MultipartUploadsAndMediaAreRecorded) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n2\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n"
      "Content-Type: image/png\r\n\r\nPNGDATA\r\n--b--\r\n";
  auto answer = https_request(request("POST", gateway_->other_host_url() + "/v1/images/edits", body,
                                      "multipart/form-data; boundary=b"));
  auto data = json::parse(answer.body)["data"];
  ASSERT_EQ(data.size(), 2u);
  auto image = https_request(request("GET", data[0]["url"].get<std::string>()));
  EXPECT_EQ(image.header("content-type"), "image/png");
  EXPECT_EQ(image.body.substr(1, 3), "PNG");

  json parts = gateway_->requests("/v1/images/edits")[0]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["text"], "2");
  EXPECT_EQ(parts[1]["filename"], "a.png");
  EXPECT_EQ(parts[1]["size"], 7);

  std::string path = gateway_->put_media("plain.jpg", {{"image", "jpeg"}});
  HttpsRequest plain = request("GET", gateway_->plain_url() + path);
  EXPECT_EQ(https_request(plain).header("content-type"), "image/jpeg");
  EXPECT_EQ(gateway_->requests(path)[0]["scheme"], "http");
}

}  // namespace
