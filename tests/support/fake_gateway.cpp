#include "support/fake_gateway.h"

#include <stdexcept>
#include <vector>

#include "app/common/text.h"
#include "support/http_client.h"

namespace testsupport {
namespace {

int field_after(const std::string& line, const std::string& key) {
  auto at = line.find(key);
  if (at == std::string::npos) return 0;
  return std::stoi(line.substr(at + key.size()));
}

}  // namespace

FakeGateway::FakeGateway(Cert cert) : dir_(std::make_unique<TempDir>()) {
  certs_ = make_test_certificates(dir_->path());
  std::string pem = certs_.server_pem, key = certs_.server_key;
  if (cert == Cert::kSelfSigned) pem = certs_.rogue_pem, key = certs_.rogue_key;
  if (cert == Cert::kWrongName) pem = certs_.wrong_name_pem, key = certs_.wrong_name_key;
  const std::string script = std::string(APP_SOURCE_DIR) + "/tests/peers/fake_gateway.js";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{node_path(), script, "--cert", pem, "--key", key});
  auto line = process_->wait_for_line("[fake-gateway] READY");
  if (!line) throw std::runtime_error("fake gateway did not start: " + process_->stderr_text());
  port_ = field_after(*line, " port=");
  control_port_ = field_after(*line, "control_port=");
}

FakeGateway::~FakeGateway() = default;

std::map<std::string, std::string> FakeGateway::env() const {
  return {{"ZELVOR_CA_BUNDLE", ca_path()},
          {"ZELVOR_GATEWAY_BASE_URL", base_url()},
          {"ZELVOR_DIRECT_BASE_URL", base_url()}};
}

nlohmann::json FakeGateway::control(const std::string& method, const std::string& target,
                                    const nlohmann::json& body) const {
  HttpReply reply =
      http_request(control_port_, method, target, body.is_null() ? std::string() : body.dump());
  if (reply.status != 200) {
    throw std::runtime_error("fake gateway control " + target +
                             " failed: " + std::to_string(reply.status) + " " + reply.body);
  }
  return nlohmann::json::parse(reply.body);
}

void FakeGateway::reset() { control("POST", "/__control/reset", nlohmann::json::object()); }

void FakeGateway::script(const std::string& method, const std::string& path,
                         const nlohmann::json& answers, bool repeat, const nlohmann::json& query) {
  control("POST", "/__control/script",
          {{"method", method},
           {"path", path},
           {"answers", answers},
           {"repeat", repeat},
           {"query", query}});
}

void FakeGateway::set_state(const nlohmann::json& knobs) {
  control("POST", "/__control/state", knobs);
}

std::string FakeGateway::put_media(const std::string& name, const nlohmann::json& body_form) {
  nlohmann::json body = body_form;
  body["name"] = name;
  return control("POST", "/__control/media", body).at("path").get<std::string>();
}

nlohmann::json FakeGateway::requests(const std::string& path) const {
  return control("GET", path.empty()
                            ? "/__control/requests"
                            : "/__control/requests?path=" + app::percent_encode(path, "/"));
}

}  // namespace testsupport
