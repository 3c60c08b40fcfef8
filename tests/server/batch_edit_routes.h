// The set-up the batch-edit route tests share: the fake model provider over TLS, the
// fonts folder with the CJK faces, a work folder with the model list, and the server
// started against all three.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/common/fs.h"
#include "app/providers/fake_provider.h"
#include "app/providers/https.h"
#include "cards.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/server_process.h"

namespace batch_edit_test {

class BatchEditRouteTest : public ::testing::Test {
 protected:
  // Starts the provider and lays out the fonts folder.
  void start_provider() {
    certs_ = testsupport::make_test_certificates(certs_dir_.path());
    provider_ =
        std::make_unique<providers_test::FakeProvider>(certs_.server_pem, certs_.server_key);
    std::filesystem::create_symlink(kCjkBoldFont, fonts_.path() + "/NotoSansCJK-Bold.ttc");
    std::filesystem::create_symlink(kCjkFont, fonts_.path() + "/NotoSansCJK-Regular.ttc");
  }
  // A model list entry served by the provider.
  nlohmann::json model(const std::string& id) const {
    return {{"id", id}, {"url", provider_->base_url()}, {"apiKey", "sk-route-test-key-123"}};
  }
  void start_server() {
    server_ = std::make_unique<testsupport::ServerProcess>(
        testsupport::ServerProcess::Options{.env = {{"ZELVOR_FONT_DIRS", fonts_.path()},
                                                    {"OMBRIX_MODELS_FILE", models_},
                                                    {"ZELVOR_CA_BUNDLE", certs_.ca_pem}}});
  }
  // Hands the provider its next answers (`key` is "answers" or "replies").
  void script(const std::string& key, const nlohmann::json& list) {
    testsupport::ScopedEnv ca("ZELVOR_CA_BUNDLE", certs_.ca_pem);
    app::providers::HttpsRequest req;
    req.method = "POST";
    req.url = provider_->base_url() + "/script";
    req.body = nlohmann::json{{key, list}}.dump();
    ASSERT_EQ(app::providers::https_request(req).status, 200);
  }

  testsupport::TempDir certs_dir_, fonts_, work_;
  testsupport::TestCertificates certs_;
  std::unique_ptr<providers_test::FakeProvider> provider_;
  std::string models_ = work_.path() + "/models.json";
  std::unique_ptr<testsupport::ServerProcess> server_;
};

}  // namespace batch_edit_test
