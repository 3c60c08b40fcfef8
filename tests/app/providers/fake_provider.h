// Test fixtures for outbound HTTPS: the throw-away test CA (support/test_ca.h) and the
// fake OpenAI-compatible provider (tests/peers) serving one of its certificates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_ca.h"

namespace providers_test {

using testsupport::make_test_certificates;
using testsupport::TestCertificates;

// The fake provider on a free port with the given certificate; ready once constructed.
class FakeProvider {
 public:
  // `extra_args` go to the peer after its port and certificate (e.g. --record FILE).
  FakeProvider(const std::string& cert, const std::string& key,
               const std::vector<std::string>& extra_args = {});
  int port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> process_;
};

}  // namespace providers_test
