// Test support: a throw-away CA made with the openssl tool, with server certificates for
// the TLS test peers (fake provider, fake gateway).
#pragma once

#include <string>

namespace testsupport {

struct TestCertificates {
  std::string ca_pem;      // the test CA: the bundle tests point ZELVOR_CA_BUNDLE at
  std::string server_pem;  // signed by the test CA, for 127.0.0.1 and localhost
  std::string server_key;
  std::string rogue_pem;  // self-signed for 127.0.0.1: never trusted
  std::string rogue_key;
  std::string wrong_name_pem;  // signed by the test CA, but only for wrong-name.example
  std::string wrong_name_key;
};

// Writes the files into `dir`; throws std::runtime_error when openssl fails.
TestCertificates make_test_certificates(const std::string& dir);

}  // namespace testsupport
