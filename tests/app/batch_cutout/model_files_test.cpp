// Where the model is looked for and what state it reads as.
#include <gtest/gtest.h>

#include "app/batch_cutout/batch_cutout.h"
#include "app/batch_cutout/cutout_fixture.h"

namespace cutout_test {
namespace {

namespace bc = app::batch_cutout;

class ModelFilesTest : public CutoutTest {};

TEST_F(ModelFilesTest, FoldersAndNamesAreSearchedInOrder) {
  const fs::path primary = data_dir() / "models";
  const fs::path release = home() / ".config" / "Zelvor电商" / "models";
  ASSERT_EQ(bc::model_dir(), primary);
  ASSERT_EQ(bc::release_model_dir(), release);

  // Nothing anywhere: the download target, in MODEL_DIR.
  EXPECT_EQ(bc::model_path(), primary / "birefnet-general.onnx");
  EXPECT_EQ(bc::model_directory(), primary);
  EXPECT_EQ(bc::model_status(), "not_installed");

  // Only the release folder has one: it is used where it is.
  write_file(release / "birefnet_general.onnx", "x");
  EXPECT_EQ(bc::model_path(), release / "birefnet_general.onnx");
  EXPECT_EQ(bc::model_directory(), release);
  EXPECT_EQ(bc::model_status(), "installed");

  // MODEL_DIR comes first, and within a folder the names go in their order.
  write_file(primary / "model.onnx", "x");
  EXPECT_EQ(bc::model_path(), primary / "model.onnx");
  write_file(primary / "birefnet_general.onnx", "x");
  EXPECT_EQ(bc::model_path(), primary / "birefnet_general.onnx");
  write_file(primary / "birefnet-general.onnx", "x");
  EXPECT_EQ(bc::model_path(), primary / "birefnet-general.onnx");
  EXPECT_EQ(bc::model_directory(), primary);
}

TEST_F(ModelFilesTest, AFolderNamedLikeTheModelIsNotAModel) {
  fs::create_directories(bc::model_dir() / "birefnet-general.onnx");
  EXPECT_EQ(bc::model_status(), "not_installed");
}

TEST_F(ModelFilesTest, SettingsReplaceTheBuiltInAddressesAndDigest) {
  {
    testsupport::ScopedEnv urls(bc::MODEL_URLS_ENV, std::nullopt);
    auto builtin = bc::model_urls();
    ASSERT_EQ(builtin.size(), 2u);
    for (const auto& u : builtin) {
      EXPECT_TRUE(u.starts_with("https://")) << u;
      EXPECT_TRUE(u.ends_with("/onnx-community/BiRefNet-ONNX/resolve/main/onnx/model.onnx")) << u;
    }
  }
  testsupport::ScopedEnv urls(bc::MODEL_URLS_ENV,
                              " https://a.test/m.onnx, ,https://b.test/m.onnx ");
  EXPECT_EQ(bc::model_urls(),
            (std::vector<std::string>{"https://a.test/m.onnx", "https://b.test/m.onnx"}));
  testsupport::ScopedEnv digest(bc::MODEL_SHA256_ENV, " ABCDEF ");
  EXPECT_EQ(bc::expected_model_sha256(), "abcdef");
}

}  // namespace
}  // namespace cutout_test
