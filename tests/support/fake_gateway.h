// Test support: the fake remote gateway (tests/peers/fake_gateway.js) on free ports with
// a fresh test CA, and its control interface (see the script's header): script answers,
// set module knobs, store media, read back what the gateway received.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/test_ca.h"

namespace testsupport {

class FakeGateway {
 public:
  // Which certificate the HTTPS side presents.
  enum class Cert {
    kTrusted,     // signed by the test CA for 127.0.0.1 and localhost
    kSelfSigned,  // not signed by the test CA
    kWrongName,   // signed by the test CA for another host name
  };

  explicit FakeGateway(Cert cert = Cert::kTrusted);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  int port() const { return port_; }
  int control_port() const { return control_port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The same server under a second host name.
  std::string other_host_url() const { return "https://localhost:" + std::to_string(port_); }
  // The same endpoints over plain http (the control port).
  std::string plain_url() const { return "http://127.0.0.1:" + std::to_string(control_port_); }
  // The test CA bundle (ZELVOR_CA_BUNDLE).
  const std::string& ca_path() const { return certs_.ca_pem; }
  const TestCertificates& certificates() const { return certs_; }

  // ZELVOR_CA_BUNDLE and both base addresses pointing here, for a server process.
  std::map<std::string, std::string> env() const;

  // Control calls; each throws std::runtime_error when the fake refuses it.
  void reset();
  // The next requests to (method, path) get `answers` (a JSON list of answers) in order;
  // with `repeat` the last one stays. `query` (object) narrows the match.
  void script(const std::string& method, const std::string& path, const nlohmann::json& answers,
              bool repeat = false, const nlohmann::json& query = nlohmann::json::object());
  void set_state(const nlohmann::json& knobs);
  // Stores an image (an answer body form, e.g. {"png": {...}}) at GET /media/{name};
  // returns its path.
  std::string put_media(const std::string& name, const nlohmann::json& body_form);
  // Requests received so far, all or those to `path`.
  nlohmann::json requests(const std::string& path = "") const;

 private:
  nlohmann::json control(const std::string& method, const std::string& target,
                         const nlohmann::json& body = nullptr) const;

  std::unique_ptr<TempDir> dir_;
  TestCertificates certs_;
  int port_ = 0;
  int control_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
