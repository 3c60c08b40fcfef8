// Shared set-up of the cutout tests: a fresh application-data folder and home
// folder per test (so neither model folder is the user's), the fetched runtime
// library, tiny ONNX models written by make_models.py, and image files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/image/image.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"

namespace cutout_test {

namespace fs = std::filesystem;

// The runtime library fetched by tools/setup.sh.
std::string ort_library();

// A linear model (logits = wr*x_R + wg*x_G + wb*x_B + bias over the normalised
// planes), written once per weight set and test program; returns its path.
std::string linear_model(double wr, double wg, double wb, double bias);
// The model every test uses unless it says otherwise: 6*R/255 - 3*G/255 + 1.5*B/255 - 1
// after undoing the normalisation, so each channel has its own weight.
std::string standard_model();
// Expected alpha of a uniform colour under standard_model(), before any rounding.
double standard_alpha(int r, int g, int b);

// Writes `bytes` to `path`, creating its folder.
void write_file(const fs::path& path, const std::string& bytes);

// JPEG with an EXIF APP1 block carrying `orientation`.
std::string jpeg_with_orientation(const app::image::Image& rgb, int orientation);

// A fake model hub (tests/peers/fake_model_host.js) on a free port with a
// certificate of a throw-away CA, serving one file of random bytes. One per test
// program, started on first use.
struct ModelHost {
  static constexpr size_t kModelBytes = 600000;  // two whole download chunks and a bit
  static ModelHost& get();
  std::string url(const std::string& path) const;
  // How often the host was asked for `path` so far (over HTTPS, trusting the test CA).
  int requests(const std::string& path) const;
  // [{path, range}] of every request so far that carried a Range header.
  nlohmann::json ranges() const;

  testsupport::TestCertificates certs;
  std::string model_file;  // what /model.onnx serves
  std::string digest;      // its SHA-256
  int port = 0;

 private:
  ModelHost();
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ChildProcess> process_;
};

class CutoutTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Copies `model` into the application-data model folder as birefnet-general.onnx.
  void install_model(const std::string& model);
  fs::path data_dir() const { return root() / "data"; }
  fs::path home() const { return root() / "home"; }
  fs::path root() const { return fs::path(temp_->path()); }

 private:
  std::unique_ptr<testsupport::TempDir> temp_;
  std::unique_ptr<testsupport::ScopedEnv> env_data_, env_home_, env_ort_;
};

}  // namespace cutout_test
