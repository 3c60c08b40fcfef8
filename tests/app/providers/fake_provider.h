// Test fixtures for outbound HTTPS: a throw-away CA (made with the openssl tool) with a
// server certificate for 127.0.0.1, a self-signed "rogue" certificate that no bundle
// trusts, and the fake OpenAI-compatible provider (tests/peers) serving one of them.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace providers_test {

struct TestCertificates {
  std::string ca_pem;      // the test CA: the bundle tests point ZELVOR_CA_BUNDLE at
  std::string server_pem;  // signed by the test CA, for 127.0.0.1 and localhost
  std::string server_key;
  std::string rogue_pem;  // self-signed for 127.0.0.1: never trusted
  std::string rogue_key;
};

// Writes the files into `dir`; aborts the test program when openssl fails.
TestCertificates make_test_certificates(const std::string& dir);

// The fake provider on a free port with the given certificate; ready once constructed.
class FakeProvider {
 public:
  FakeProvider(const std::string& cert, const std::string& key);
  int port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> process_;
};

}  // namespace providers_test
