// A signed-in back end whose gateway is the fake, with its own home and output folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/common/base64.h"
#include "app/image/image.h"
#include "app/layer_semantics/layer_fixtures.h"
#include "support/fake_gateway.h"
#include "support/server_process.h"

namespace layertest {

namespace fs = std::filesystem;
using nlohmann::json;

struct Answer {
  int status = 0;
  json body;
};

class LayerSplitServer {
 public:
  // `signed_in` false starts without a session token. The gateway base address is the
  // fake under its second host name, so that a fallback call shows in the requests;
  // `extra_env` goes over that.
  explicit LayerSplitServer(const testsupport::FakeGateway& gw, bool signed_in = true,
                            const std::map<std::string, std::string>& extra_env = {}) {
    fs::create_directories(home());
    std::ofstream(fs::path(data_.path()) / "config.ini")
        << "[settings]\n"
        << (signed_in ? "session_token = zs_layer_token\n" : "") << "device_id = dev-9\n"
        << "output_dir = " << out().string() << "\n";
    auto env = gw.env();
    env["ZELVOR_GATEWAY_BASE_URL"] = gw.other_host_url();
    env["HOME"] = home().string();
    for (const auto& [name, value] : extra_env) env[name] = value;
    server_ = std::make_unique<testsupport::ServerProcess>(
        testsupport::ServerProcess::Options{.env = env, .data_dir = data_.path()});
  }

  Answer post(const std::string& path, const json& body) const {
    auto reply = server_->request("POST", path, body.dump(), "Content-Type: application/json");
    return {reply.status, reply.body.empty() ? json() : json::parse(reply.body)};
  }
  fs::path home() const { return fs::path(data_.path()) / "home"; }
  fs::path out() const { return fs::path(data_.path()) / "out"; }
  fs::path file(const std::string& name) const { return fs::path(data_.path()) / name; }
  testsupport::ServerProcess& server() { return *server_; }
  std::string output() const {
    std::string all;
    for (const auto& l : server_->process().lines()) all += l + "\n";
    return all + server_->process().stderr_text();
  }

 private:
  testsupport::TempDir data_;
  std::unique_ptr<testsupport::ServerProcess> server_;
};

// A suite sharing one fake gateway, reset before each test.
class GatewaySuite : public testing::Test {
 protected:
  static void SetUpTestSuite() { gw_ = new testsupport::FakeGateway(); }
  static void TearDownTestSuite() {
    delete gw_;
    gw_ = nullptr;
  }
  void SetUp() override { gw_->reset(); }
  testsupport::FakeGateway& gw() { return *gw_; }

 private:
  static inline testsupport::FakeGateway* gw_ = nullptr;
};

// A gateway suite with a signed-in server per test and its source image "商品.png".
class SourceSuite : public GatewaySuite {
 protected:
  void start(const app::image::Image& source) {
    server_ = std::make_unique<LayerSplitServer>(gw());
    source_ = layer_fixtures::save(server_->file("商品.png"), source);
  }
  LayerSplitServer& s() { return *server_; }

  std::unique_ptr<LayerSplitServer> server_;
  std::string source_;
};

// Serves `img` as a PNG at /media/{name} of the fake; returns its URL form for answers.
inline std::string serve_png(testsupport::FakeGateway& gw, const std::string& name,
                             const app::image::Image& img) {
  return "{{base}}" +
         gw.put_media(name, {{"b64", app::base64_encode(app::image::encode_png(img))}});
}

}  // namespace layertest
