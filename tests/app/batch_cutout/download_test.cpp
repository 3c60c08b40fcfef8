// The model download against a local HTTPS model host trusted through a test CA.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "app/batch_cutout/batch_cutout.h"
#include "app/batch_cutout/cutout_fixture.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/sha256.h"
#include "app/providers/fake_provider.h"
#include "app/providers/https.h"

namespace cutout_test {
namespace {

namespace bc = app::batch_cutout;

// 600000 bytes: two whole download chunks and a short third one.
constexpr size_t kModelBytes = 600000;

class ModelHost {
 public:
  ModelHost(const providers_test::TestCertificates& certs, const std::string& file) {
    port_ = testsupport::free_port();
    process_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        testsupport::node_path(), APP_SOURCE_DIR "/tests/peers/fake_model_host.js", "--port",
        std::to_string(port_), "--cert", certs.server_pem, "--key", certs.server_key, "--file",
        file});
    if (!process_->wait_for_line("[fake-model-host] READY")) {
      throw std::runtime_error("model host did not start: " + process_->stderr_text());
    }
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> process_;
};

class DownloadTest : public CutoutTest {
 protected:
  static void SetUpTestSuite() {
    shared_ = new testsupport::TempDir();
    certs_ = new providers_test::TestCertificates(
        providers_test::make_test_certificates(shared_->path()));
    std::string bytes(kModelBytes, '\0');
    std::mt19937 rng(5);
    for (char& c : bytes) c = char(rng());
    model_file_ = shared_->path() + "/model.onnx";
    write_file(model_file_, bytes);
    digest_ = new std::string(app::sha256_hex(bytes));
    host_ = new ModelHost(*certs_, model_file_);
  }
  static void TearDownTestSuite() {
    delete host_;
    delete digest_;
    delete certs_;
    delete shared_;
  }
  void SetUp() override {
    CutoutTest::SetUp();
    ca_ = std::make_unique<providers_test::ScopedEnv>("ZELVOR_CA_BUNDLE", certs_->ca_pem);
    sha_ = std::make_unique<providers_test::ScopedEnv>(bc::MODEL_SHA256_ENV, *digest_);
  }
  void TearDown() override {
    sha_.reset();
    ca_.reset();
    CutoutTest::TearDown();
  }
  void use_urls(const std::string& urls) {
    urls_ = std::make_unique<providers_test::ScopedEnv>(bc::MODEL_URLS_ENV, urls);
  }
  std::string failure(const std::function<void(double)>& cb = {}) {
    try {
      bc::download_model(cb);
    } catch (const app::AppError& e) {
      return e.user_text();
    }
    return "(no error)";
  }
  fs::path part() const { return bc::model_dir() / "birefnet-general.onnx.part"; }
  // How often the host was asked for `path` so far.
  static int requests(const std::string& path) {
    app::providers::HttpsRequest req;
    req.url = host_->url("/stats");
    auto stats = nlohmann::json::parse(app::providers::https_request(req).body);
    return stats.value(path, 0);
  }

  static testsupport::TempDir* shared_;
  static providers_test::TestCertificates* certs_;
  static std::string model_file_;
  static std::string* digest_;
  static ModelHost* host_;
  std::unique_ptr<providers_test::ScopedEnv> ca_, sha_, urls_;
};

testsupport::TempDir* DownloadTest::shared_ = nullptr;
providers_test::TestCertificates* DownloadTest::certs_ = nullptr;
std::string DownloadTest::model_file_;
std::string* DownloadTest::digest_ = nullptr;
ModelHost* DownloadTest::host_ = nullptr;

TEST_F(DownloadTest, AGoodFileIsInstalledWithProgressPerChunk) {
  use_urls(host_->url("/model.onnx"));
  std::vector<double> seen;
  ASSERT_EQ(failure([&](double p) { seen.push_back(p); }), "(no error)");
  EXPECT_EQ(bc::model_status(), "installed");
  EXPECT_EQ(bc::model_path(), bc::model_dir() / "birefnet-general.onnx");
  EXPECT_EQ(app::read_file_bytes(bc::model_path()), app::read_file_bytes(model_file_));
  EXPECT_FALSE(fs::exists(part()));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_DOUBLE_EQ(seen[0], 262144.0 / kModelBytes);
  EXPECT_DOUBLE_EQ(seen[1], 524288.0 / kModelBytes);
  EXPECT_DOUBLE_EQ(seen[2], 1.0);
  EXPECT_DOUBLE_EQ(seen[3], 1.0);
  EXPECT_DOUBLE_EQ(bc::download_progress(), 1.0);
}

TEST_F(DownloadTest, WithoutALengthProgressStaysZeroUntilTheEnd) {
  use_urls(host_->url("/chunked.onnx"));
  std::vector<double> seen;
  ASSERT_EQ(failure([&](double p) {
              seen.push_back(p);
              if (p < 1.0) EXPECT_EQ(bc::download_progress(), 0.0);
            }),
            "(no error)");
  EXPECT_EQ(seen, std::vector<double>{1.0});
  EXPECT_EQ(bc::model_status(), "installed");
}

TEST_F(DownloadTest, AWrongDigestLeavesNothing) {
  use_urls(host_->url("/model.onnx"));
  providers_test::ScopedEnv sha(bc::MODEL_SHA256_ENV, std::string(64, 'a'));
  EXPECT_EQ(failure(), "模型文件校验失败。\n期望: aaaaaaaaaaaaaaaa...\n实际: " +
                           digest_->substr(0, 16) + "...");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(bc::model_status(), "not_installed");
}

TEST_F(DownloadTest, AddressesAreTriedInOrder) {
  // Refused connection, then an HTTP error, then a server that answers.
  const std::string refused =
      "https://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/m.onnx";
  use_urls(refused + "," + host_->url("/status/404") + "," + host_->url("/model.onnx"));
  EXPECT_EQ(failure(), "(no error)");
  EXPECT_EQ(bc::model_status(), "installed");
}

TEST_F(DownloadTest, WhenEveryAddressFailsTheLastReasonIsGiven) {
  use_urls(host_->url("/status/503") + "," + host_->url("/status/404"));
  EXPECT_EQ(failure(), "所有下载地址均失败，请检查网络连接。\n最后错误：HTTP 404");
  EXPECT_FALSE(fs::exists(part()));

  // An untrusted certificate is a failure like any other.
  providers_test::ScopedEnv ca("ZELVOR_CA_BUNDLE", certs_->rogue_pem);
  use_urls(host_->url("/model.onnx"));
  std::string text = failure();
  EXPECT_TRUE(text.starts_with("所有下载地址均失败，请检查网络连接。\n最后错误：")) << text;
  EXPECT_EQ(bc::model_status(), "not_installed");
}

TEST_F(DownloadTest, ACutTransferRemovesThePartialFile) {
  use_urls(host_->url("/cut.onnx") + "," + host_->url("/model.onnx"));
  std::string text = failure();
  EXPECT_TRUE(text.starts_with("模型下载中断：")) << text;
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(bc::model_status(), "not_installed");
}

TEST_F(DownloadTest, TwoDownloadsTogetherMakeOneTransfer) {
  use_urls(host_->url("/slow.onnx"));
  const int before = requests("/slow.onnx");
  std::string first_result;
  std::thread first([&] { first_result = failure(); });
  for (int i = 0; i < 500 && bc::model_status() != "downloading"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(bc::model_status(), "downloading");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(), "(no error)");  // returns at once
  EXPECT_EQ(bc::model_status(), "downloading");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  first.join();
  EXPECT_EQ(first_result, "(no error)");
  EXPECT_EQ(bc::model_status(), "installed");
  EXPECT_EQ(requests("/slow.onnx"), before + 1);
}

}  // namespace
}  // namespace cutout_test
