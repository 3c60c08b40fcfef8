#include "support/test_ca.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

void run(const std::string& command) {
  std::string full = command + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

const char* const kEcKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// A certificate for `alt_names` signed by the CA in `dir`.
void sign(const std::string& dir, const std::string& name, const std::string& alt_names,
          const std::string& pem, const std::string& key) {
  run("openssl req " + std::string(kEcKey) + " -keyout " + key + " -out " + dir + "/" + name +
      ".csr -subj '/CN=" + name + "'");
  {
    std::ofstream ext(dir + "/" + name + ".ext");
    ext << "subjectAltName=" << alt_names << "\n"
        << "basicConstraints=CA:FALSE\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  run("openssl x509 -req -in " + dir + "/" + name + ".csr -CA " + dir + "/ca.pem -CAkey " + dir +
      "/ca.key -CAcreateserial -days 2 -out " + pem + " -extfile " + dir + "/" + name + ".ext");
}

}  // namespace

TestCertificates make_test_certificates(const std::string& dir) {
  TestCertificates c{dir + "/ca.pem",        dir + "/server.pem", dir + "/server.key",
                     dir + "/rogue.pem",     dir + "/rogue.key",  dir + "/wrong-name.pem",
                     dir + "/wrong-name.key"};
  run("openssl req -x509 " + std::string(kEcKey) + " -keyout " + dir + "/ca.key -out " + c.ca_pem +
      " -days 2 -subj '/CN=Test Root CA'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  // The address also as a DNS name: libcurl's Schannel back end (the Windows build)
  // compares the host of the URL with the certificate's DNS names only.
  sign(dir, "server", "IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1", c.server_pem, c.server_key);
  sign(dir, "wrong-name", "DNS:wrong-name.example", c.wrong_name_pem, c.wrong_name_key);
  run("openssl req -x509 " + std::string(kEcKey) + " -keyout " + c.rogue_key + " -out " +
      c.rogue_pem + " -days 2 -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1");
  return c;
}

}  // namespace testsupport
