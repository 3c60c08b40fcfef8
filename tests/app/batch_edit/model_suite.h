// A test suite whose model provider is the fake one over real TLS: one provider and its
// certificates per suite, a work folder with the model list and the card's path, and the
// environment pointing the product at both. `Suite` gives every suite its own provider.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/providers/fake_provider.h"
#include "app/providers/https.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace batch_edit_test {

template <class Suite>
class ModelSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    certs_ = new testsupport::TestCertificates(testsupport::make_test_certificates(dir_->path()));
    provider_ = new providers_test::FakeProvider(certs_->server_pem, certs_->server_key);
  }
  static void TearDownTestSuite() {
    delete provider_;
    delete certs_;
    delete dir_;
  }
  // The requests the provider has seen.
  nlohmann::json requests() {
    app::providers::HttpsRequest req;
    req.url = provider_->base_url() + "/requests";
    return nlohmann::json::parse(app::providers::https_request(req).body);
  }

  inline static testsupport::TempDir* dir_ = nullptr;
  inline static testsupport::TestCertificates* certs_ = nullptr;
  inline static providers_test::FakeProvider* provider_ = nullptr;
  testsupport::TempDir work_;
  std::string registry_ = work_.path() + "/models.json";
  std::string image_ = work_.path() + "/card.png";
  testsupport::ScopedEnv ca_{"ZELVOR_CA_BUNDLE", certs_->ca_pem};
  testsupport::ScopedEnv models_{"OMBRIX_MODELS_FILE", registry_};
};

}  // namespace batch_edit_test
