#include "app/batch_cutout/cutout_fixture.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include <random>

#include "app/batch_cutout/batch_cutout.h"
#include "app/batch_cutout/detail/state.h"
#include "app/common/sha256.h"
#include "app/providers/https.h"

namespace cutout_test {
namespace {

// Models live for the whole test program: writing one starts Python.
const testsupport::TempDir& model_store() {
  static testsupport::TempDir dir;
  return dir;
}

}  // namespace

std::string ort_library() {
  // The server under test loads the library of its own platform: onnxruntime.dll beside
  // server.exe when the tests run against a Windows build.
  const std::string windows = testsupport::windows_build_dir();
  if (!windows.empty()) return windows + "/onnxruntime.dll";
  return std::string(APP_SOURCE_DIR) + "/third_party/onnxruntime/libonnxruntime.so.1";
}

std::string linear_model(double wr, double wg, double wb, double bias) {
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  char key[128];
  std::snprintf(key, sizeof key, "%g_%g_%g_%g", wr, wg, wb, bias);
  std::lock_guard lock(mutex);
  if (auto it = made.find(key); it != made.end()) return it->second;
  std::string out = model_store().path() + "/linear_" + key + ".onnx";
  std::string cmd = "/usr/bin/python3 " APP_SOURCE_DIR
                    "/tests/app/batch_cutout/make_models.py linear " +
                    out + " " + std::to_string(wr) + " " + std::to_string(wg) + " " +
                    std::to_string(wb) + " " + std::to_string(bias);
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_models.py failed: " + cmd);
  made[key] = out;
  return out;
}

// With x_c = (v_c/255 - mean_c)/std_c, weight s_c*std_c and bias sum(s_c*mean_c) + k
// give logits = sum(s_c*v_c/255) + k.
std::string standard_model() {
  const double s[3] = {6, -3, 1.5}, mean[3] = {0.485, 0.456, 0.406}, sd[3] = {0.229, 0.224, 0.225};
  double bias = -1;
  for (int c = 0; c < 3; ++c) bias += s[c] * mean[c];
  return linear_model(s[0] * sd[0], s[1] * sd[1], s[2] * sd[2], bias);
}

double standard_alpha(int r, int g, int b) {
  double logit = 6 * r / 255.0 - 3 * g / 255.0 + 1.5 * b / 255.0 - 1;
  return 255.0 / (1.0 + std::exp(-logit));
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string jpeg_with_orientation(const app::image::Image& rgb, int orientation) {
  std::string jpeg = app::image::encode_jpeg(rgb);
  // APP1 "Exif\0\0" + little-endian TIFF header + one IFD entry 0x0112 SHORT = orientation.
  std::string tiff = std::string("II*\0\x08\0\0\0", 8) + std::string("\x01\0", 2) +
                     std::string("\x12\x01\x03\0\x01\0\0\0", 8) +
                     std::string(1, char(orientation)) + std::string("\0\0\0", 3) +
                     std::string("\0\0\0\0", 4);
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  size_t length = payload.size() + 2;
  std::string app1 = std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

ModelHost& ModelHost::get() {
  static ModelHost host;
  return host;
}

ModelHost::ModelHost() {
  certs = testsupport::make_test_certificates(dir_.path());
  std::string bytes(kModelBytes, '\0');
  std::mt19937 rng(5);
  for (char& c : bytes) c = char(rng());
  model_file = dir_.path() + "/model.onnx";
  write_file(model_file, bytes);
  digest = app::sha256_hex(bytes);
  // Port 0: the peer binds a port of its own and names it (no race with parallel tests).
  process_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
      testsupport::node_path(), APP_SOURCE_DIR "/tests/peers/fake_model_host.js", "--port", "0",
      "--cert", certs.server_pem, "--key", certs.server_key, "--file", model_file});
  const auto ready = process_->wait_for_line("[fake-model-host] READY port=");
  if (!ready) throw std::runtime_error("model host did not start: " + process_->stderr_text());
  port = std::stoi(ready->substr(ready->find("port=") + 5));
}

std::string ModelHost::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port) + path;
}

int ModelHost::requests(const std::string& path) const {
  testsupport::ScopedEnv ca("ZELVOR_CA_BUNDLE", certs.ca_pem);
  app::providers::HttpsRequest req;
  req.url = url("/stats");
  return nlohmann::json::parse(app::providers::https_request(req).body).value(path, 0);
}

nlohmann::json ModelHost::ranges() const {
  testsupport::ScopedEnv ca("ZELVOR_CA_BUNDLE", certs.ca_pem);
  app::providers::HttpsRequest req;
  req.url = url("/ranges");
  return nlohmann::json::parse(app::providers::https_request(req).body);
}

void CutoutTest::SetUp() {
  temp_ = std::make_unique<testsupport::TempDir>();
  fs::create_directories(data_dir());
  fs::create_directories(home());
  env_data_ = std::make_unique<testsupport::ScopedEnv>("ZELVOR_APP_DATA_DIR", data_dir().string());
  env_home_ = std::make_unique<testsupport::ScopedEnv>("HOME", home().string());
  env_ort_ = std::make_unique<testsupport::ScopedEnv>("ZELVOR_ORT_LIBRARY", ort_library());
  app::batch_cutout::detail::reset_model();
}

void CutoutTest::TearDown() {
  app::batch_cutout::detail::reset_model();
  env_ort_.reset();
  env_home_.reset();
  env_data_.reset();
  temp_.reset();
}

void CutoutTest::install_model(const std::string& model) {
  fs::create_directories(app::batch_cutout::model_dir());
  fs::copy_file(model, app::batch_cutout::model_dir() / app::batch_cutout::MODEL_FILENAME,
                fs::copy_options::overwrite_existing);
}

}  // namespace cutout_test
