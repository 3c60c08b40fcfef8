// The model download against a local HTTPS model host trusted through a test CA.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/batch_cutout/batch_cutout.h"
#include "app/batch_cutout/cutout_fixture.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/providers/https.h"

namespace cutout_test {
namespace {

namespace bc = app::batch_cutout;

class DownloadTest : public CutoutTest {
 protected:
  void SetUp() override {
    CutoutTest::SetUp();
    ca_ = std::make_unique<testsupport::ScopedEnv>("ZELVOR_CA_BUNDLE", host().certs.ca_pem);
    sha_ = std::make_unique<testsupport::ScopedEnv>(bc::MODEL_SHA256_ENV, host().digest);
  }
  void TearDown() override {
    urls_.reset();
    sha_.reset();
    ca_.reset();
    CutoutTest::TearDown();
  }
  static ModelHost& host() { return ModelHost::get(); }
  void use_urls(const std::string& urls) {
    urls_.reset();  // first: its destructor restores the value it replaced
    urls_ = std::make_unique<testsupport::ScopedEnv>(bc::MODEL_URLS_ENV, urls);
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

  std::unique_ptr<testsupport::ScopedEnv> ca_, sha_, urls_;
};

constexpr size_t kModelBytes = ModelHost::kModelBytes;

TEST_F(DownloadTest, AGoodFileIsInstalledWithProgressPerChunk) {
  // Through a redirect, as the hub answers: the redirect's own body is not part of it.
  use_urls(host().url("/moved.onnx"));
  std::vector<double> seen;
  ASSERT_EQ(failure([&](double p) { seen.push_back(p); }), "(no error)");
  EXPECT_EQ(bc::model_status(), "installed");
  EXPECT_EQ(bc::model_path(), bc::model_dir() / "birefnet-general.onnx");
  EXPECT_EQ(app::read_file_bytes(bc::model_path()), app::read_file_bytes(host().model_file));
  EXPECT_FALSE(fs::exists(part()));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_DOUBLE_EQ(seen[0], 262144.0 / kModelBytes);
  EXPECT_DOUBLE_EQ(seen[1], 524288.0 / kModelBytes);
  EXPECT_DOUBLE_EQ(seen[2], 1.0);
  EXPECT_DOUBLE_EQ(seen[3], 1.0);
  EXPECT_DOUBLE_EQ(bc::download_progress(), 1.0);
}

TEST_F(DownloadTest, WithoutALengthProgressStaysZeroUntilTheEnd) {
  use_urls(host().url("/chunked.onnx"));
  std::vector<double> seen;
  ASSERT_EQ(failure([&](double p) {
              seen.push_back(p);
              if (p < 1.0) {
                EXPECT_EQ(bc::download_progress(), 0.0);
              }
            }),
            "(no error)");
  EXPECT_EQ(seen, std::vector<double>{1.0});
  EXPECT_EQ(bc::model_status(), "installed");
}

TEST_F(DownloadTest, AWrongDigestLeavesNothing) {
  use_urls(host().url("/model.onnx"));
  testsupport::ScopedEnv sha(bc::MODEL_SHA256_ENV, std::string(64, 'a'));
  EXPECT_EQ(failure(), "模型文件校验失败。\n期望: aaaaaaaaaaaaaaaa...\n实际: " +
                           host().digest.substr(0, 16) + "...");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(bc::model_status(), "not_installed");
}

TEST_F(DownloadTest, AddressesAreTriedInOrder) {
  // Refused connection, then an HTTP error, then a server that answers.
  const std::string refused =
      "https://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/m.onnx";
  use_urls(refused + "," + host().url("/status/404") + "," + host().url("/model.onnx"));
  EXPECT_EQ(failure(), "(no error)");
  EXPECT_EQ(bc::model_status(), "installed");
}

TEST_F(DownloadTest, WhenEveryAddressFailsTheLastReasonIsGiven) {
  use_urls(host().url("/status/503") + "," + host().url("/status/404"));
  EXPECT_EQ(failure(), "所有下载地址均失败，请检查网络连接。\n最后错误：HTTP 404");
  EXPECT_FALSE(fs::exists(part()));

  // An untrusted certificate is a failure like any other.
  testsupport::ScopedEnv ca("ZELVOR_CA_BUNDLE", host().certs.rogue_pem);
  use_urls(host().url("/model.onnx"));
  std::string text = failure();
  EXPECT_TRUE(text.starts_with("所有下载地址均失败，请检查网络连接。\n最后错误：")) << text;
  EXPECT_EQ(bc::model_status(), "not_installed");
}

TEST_F(DownloadTest, ACutTransferIsResumedWithARangeAndCheckedWhole) {
  const testsupport::ScopedEnv size(bc::MODEL_SIZE_ENV, std::to_string(kModelBytes));
  use_urls(host().url("/cut.onnx"));
  std::string text = failure();
  EXPECT_TRUE(text.starts_with("模型下载中断：")) << text;
  EXPECT_EQ(bc::last_download_error(), text);
  EXPECT_EQ(bc::model_status(), "not_installed");
  // What arrived is kept: the first half of the file.
  const std::string model = app::read_file_bytes(host().model_file);
  ASSERT_TRUE(fs::exists(part()));
  const std::string kept = app::read_file_bytes(part());
  ASSERT_GT(kept.size(), 0u);
  EXPECT_EQ(kept, model.substr(0, kept.size()));

  // The next download asks for the rest only, and the digest covers the whole file.
  const size_t ranges_before = host().ranges().size();
  use_urls(host().url("/model.onnx"));
  std::vector<double> seen;
  ASSERT_EQ(failure([&](double p) { seen.push_back(p); }), "(no error)");
  EXPECT_EQ(app::read_file_bytes(bc::model_path()), model);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(bc::last_download_error(), "");
  const nlohmann::json ranges = host().ranges();
  ASSERT_EQ(ranges.size(), ranges_before + 1);
  EXPECT_EQ(ranges.back()["range"], "bytes=" + std::to_string(kept.size()) + "-");
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.front(), static_cast<double>(kept.size()) / kModelBytes);  // counts the kept part
}

TEST_F(DownloadTest, APartialFileThatCannotBeContinuedIsNotTrusted) {
  const std::string model = app::read_file_bytes(host().model_file);
  struct Case {
    const char* name;
    std::string kept;  // the partial file before the download
    const char* path;
    std::string error;  // empty: installed
  } cases[] = {
      // A host without ranges sends the whole file again: it replaces the partial one.
      {"no ranges", model.substr(0, 1000), "/chunked.onnx", ""},
      // A partial file as long as the model: asked from its end the host says 416, and
      // the whole file is fetched again.
      {"past the end", std::string(kModelBytes + 10, 'x'), "/model.onnx", ""},
      // Damaged bytes are continued, and the digest over the whole file finds them.
      {"damaged", std::string(1000, 'x'), "/model.onnx",
       "模型文件校验失败。\n期望: " + host().digest.substr(0, 16) + "...\n实际: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bc::model_dir());
    write_file(part(), c.kept);
    use_urls(host().url(c.path));
    const std::string text = failure();
    if (c.error.empty()) {
      EXPECT_EQ(text, "(no error)");
      EXPECT_EQ(app::read_file_bytes(bc::model_path()), model);
    } else {
      EXPECT_TRUE(text.starts_with(c.error)) << text;
      EXPECT_EQ(bc::model_status(), "not_installed");
    }
    EXPECT_FALSE(fs::exists(part()));
  }
}

TEST_F(DownloadTest, TheSizeIsCheckedBeforeTheDigestAndCapsTheTransfer) {
  use_urls(host().url("/model.onnx"));
  // Announced bigger than expected: refused before a byte is written.
  {
    const testsupport::ScopedEnv size(bc::MODEL_SIZE_ENV, std::to_string(kModelBytes - 1));
    EXPECT_EQ(failure(), "模型文件大小不符。\n期望: " + std::to_string(kModelBytes - 1) +
                             " 字节\n实际: " + std::to_string(kModelBytes) + " 字节");
    EXPECT_FALSE(fs::exists(part()));
  }
  // Without a length the transfer stops once it passes the expected size.
  {
    use_urls(host().url("/chunked.onnx"));
    const testsupport::ScopedEnv size(bc::MODEL_SIZE_ENV, "100000");
    EXPECT_EQ(failure(), "模型文件大小不符。\n期望: 100000 字节\n实际: 超过 100000 字节");
    EXPECT_FALSE(fs::exists(part()));
  }
  // Shorter than expected, and a wrong digest too: the size is what is reported.
  {
    use_urls(host().url("/chunked.onnx"));
    const testsupport::ScopedEnv size(bc::MODEL_SIZE_ENV, std::to_string(kModelBytes + 1));
    const testsupport::ScopedEnv sha(bc::MODEL_SHA256_ENV, std::string(64, 'a'));
    EXPECT_EQ(failure(), "模型文件大小不符。\n期望: " + std::to_string(kModelBytes + 1) +
                             " 字节\n实际: " + std::to_string(kModelBytes) + " 字节");
  }
  EXPECT_EQ(bc::model_status(), "not_installed");
}

TEST(ModelDefaults, TheBuildExpectsThePublishedModelFile) {
  // No settings: the published file's digest and size (a digest set alone names another
  // file, whose size is then unknown).
  const testsupport::ScopedEnv sha(bc::MODEL_SHA256_ENV, "");
  const testsupport::ScopedEnv size(bc::MODEL_SIZE_ENV, "");
  EXPECT_EQ(bc::expected_model_sha256(),
            "58f621f00f5d756097615970a88a791584600dcf7c45b18a0a6267535a1ebd3c");
  EXPECT_EQ(bc::expected_model_size(), 972666916u);
  const testsupport::ScopedEnv other(bc::MODEL_SHA256_ENV, std::string(64, 'b'));
  EXPECT_EQ(bc::expected_model_size(), 0u);
}

TEST_F(DownloadTest, AStalledTransferEndsAtTheIdleTimeOut) {
  // The download's 120 s idle limit, at 1 s: a host that answers and then sends nothing.
  app::providers::HttpsRequest req;
  req.url = host().url("/stall.onnx");
  req.timeout_seconds = 60;
  req.idle_timeout_seconds = 1;
  int status = 0;
  req.on_response = [&](int s, const app::providers::HeaderList&) {
    status = s;
    return true;
  };
  req.on_body = [](std::string_view) { return true; };
  try {
    app::providers::https_request(req);
    ADD_FAILURE() << "no time-out";
  } catch (const app::providers::TransportError& e) {
    EXPECT_EQ(e.kind(), app::providers::TransportErrorKind::kTimeout) << e.what();
  }
  EXPECT_EQ(status, 0);  // announced with the first body byte, which never came
}

TEST_F(DownloadTest, TwoDownloadsTogetherMakeOneTransfer) {
  use_urls(host().url("/slow.onnx"));
  const int before = host().requests("/slow.onnx");
  std::string first_result;
  std::thread first([&] { first_result = failure(); });
  for (int i = 0; i < 500 && bc::model_status() != "downloading"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(bc::model_status(), "downloading");
  EXPECT_EQ(failure(), "(no error)");
  EXPECT_EQ(bc::model_status(), "downloading");  // it returned while the first one runs
  first.join();
  EXPECT_EQ(first_result, "(no error)");
  EXPECT_EQ(bc::model_status(), "installed");
  EXPECT_EQ(host().requests("/slow.onnx"), before + 1);
}

}  // namespace
}  // namespace cutout_test
