#include "app/providers/fake_provider.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace providers_test {
namespace {

void run(const std::string& command) {
  std::string full = command + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

const char* const kEcKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestCertificates make_test_certificates(const std::string& dir) {
  TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/rogue.pem",
                     dir + "/rogue.key"};
  run("openssl req -x509 " + std::string(kEcKey) + " -keyout " + dir + "/ca.key -out " + c.ca_pem +
      " -days 2 -subj '/CN=Test Root CA'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  run("openssl req " + std::string(kEcKey) + " -keyout " + c.server_key + " -out " + dir +
      "/server.csr -subj '/CN=127.0.0.1'");
  {
    std::ofstream ext(dir + "/server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
        << "basicConstraints=CA:FALSE\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  run("openssl x509 -req -in " + dir + "/server.csr -CA " + c.ca_pem + " -CAkey " + dir +
      "/ca.key -CAcreateserial -days 2 -out " + c.server_pem + " -extfile " + dir + "/server.ext");
  run("openssl req -x509 " + std::string(kEcKey) + " -keyout " + c.rogue_key + " -out " +
      c.rogue_pem + " -days 2 -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1");
  return c;
}

FakeProvider::FakeProvider(const std::string& cert, const std::string& key) {
  port_ = testsupport::free_port();
  std::string script = std::string(APP_SOURCE_DIR) + "/tests/peers/fake_openai_provider.js";
  process_ = std::make_unique<testsupport::ChildProcess>(
      std::vector<std::string>{testsupport::node_path(), script, "--port", std::to_string(port_),
                               "--cert", cert, "--key", key});
  if (!process_->wait_for_line("[fake-provider] READY")) {
    throw std::runtime_error("fake provider did not start: " + process_->stderr_text());
  }
}

}  // namespace providers_test
