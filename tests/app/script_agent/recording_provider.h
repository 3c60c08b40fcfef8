// The fake OpenAI-compatible provider over TLS with a throw-away CA, recording every
// request it receives.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/providers/fake_provider.h"

namespace script_test {

class RecordingProvider {
 public:
  // Certificates go to `dir`/certs, the record to `dir`/provider-record.jsonl.
  explicit RecordingProvider(const std::filesystem::path& dir)
      : record_(dir / "provider-record.jsonl") {
    std::filesystem::create_directories(dir / "certs");
    certs_ = testsupport::make_test_certificates((dir / "certs").string());
    provider_ = std::make_unique<providers_test::FakeProvider>(
        certs_.server_pem, certs_.server_key,
        std::vector<std::string>{"--record", record_.string()});
  }
  const testsupport::TestCertificates& certs() const { return certs_; }
  int port() const { return provider_->port(); }
  std::string base_url() const { return provider_->base_url(); }
  // {path, authorization, body} of every request so far, in order.
  std::vector<nlohmann::json> recorded() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path record_;
  testsupport::TestCertificates certs_;
  std::unique_ptr<providers_test::FakeProvider> provider_;
};

}  // namespace script_test
