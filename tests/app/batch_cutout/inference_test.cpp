// The whole cutout through the real runtime with a model whose output is a known
// function of its input: tensor layout, normalisation, logistic, resize, medians, alpha.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/batch_cutout/batch_cutout.h"
#include "app/batch_cutout/cutout_fixture.h"
#include "app/batch_cutout/detail/cutout_steps.h"
#include "app/common/error.h"
#include "support/error_text.h"

namespace cutout_test {
namespace {

namespace bc = app::batch_cutout;
using app::image::Image;

Image uniform(int w, int h, int r, int g, int b) {
  Image img(w, h, 3);
  for (size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  return img;
}

Image decode_png(const std::string& png) { return app::image::decode(png); }

class InferenceTest : public CutoutTest {
 protected:
  void SetUp() override {
    CutoutTest::SetUp();
    install_model(standard_model());
  }
  std::string cut(const Image& img, const std::string& name, bool matting = true) {
    fs::path p = root() / name;
    write_file(p, app::image::encode_png(img));
    return bc::remove_background(p.string(), matting);
  }
};

TEST_F(InferenceTest, UniformColoursGiveTheModelsAlphaAndKeepTheirColour) {
  // Each channel has its own weight, so a swapped channel order, an interleaved
  // layout, a wrong mean or standard deviation or a rounded mask all show.
  const int colours[][3] = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0},    {0, 255, 0},
                            {0, 0, 255},   {200, 30, 90},   {17, 180, 240}, {128, 128, 128},
                            {90, 200, 10}, {255, 0, 255}};
  for (const auto& c : colours) {
    Image out = decode_png(cut(uniform(37, 23, c[0], c[1], c[2]), "u.png"));
    ASSERT_EQ(out.channels, 4);
    ASSERT_EQ(out.width, 37);
    ASSERT_EQ(out.height, 23);
    const double a = standard_alpha(c[0], c[1], c[2]);
    const double frac = a - std::floor(a);
    for (int y = 0; y < out.height; y += 11) {
      for (int x = 0; x < out.width; x += 9) {
        EXPECT_EQ(out.at(x, y, 0), c[0]);
        EXPECT_EQ(out.at(x, y, 1), c[1]);
        EXPECT_EQ(out.at(x, y, 2), c[2]);
        if (frac > 0.05 && frac < 0.95) {
          EXPECT_EQ(out.at(x, y, 3), int(std::floor(a))) << c[0] << "," << c[1] << "," << c[2];
        } else {
          EXPECT_NEAR(out.at(x, y, 3), a, 1.0);
        }
      }
    }
  }
}

TEST_F(InferenceTest, MaskFollowsTheImageAndMediansRemoveSpecks) {
  // Left half black (alpha 68), right half white (alpha 238) at 1024x1024, so the
  // mask needs no resampling; one white speck sits in the black half.
  Image img = uniform(1024, 1024, 0, 0, 0);
  for (int y = 0; y < 1024; ++y)
    for (int x = 512; x < 1024; ++x)
      for (int c = 0; c < 3; ++c) img.at(x, y, c) = 255;
  for (int c = 0; c < 3; ++c) img.at(100, 300, c) = 255;
  const int dark = int(standard_alpha(0, 0, 0)), light = int(standard_alpha(255, 255, 255));

  Image smooth = decode_png(cut(img, "halves.png", true));
  EXPECT_EQ(smooth.at(10, 10, 3), dark);
  EXPECT_EQ(smooth.at(1000, 1000, 3), light);
  EXPECT_EQ(smooth.at(100, 300, 3), dark);  // the speck is gone
  EXPECT_EQ(smooth.at(511, 5, 3), dark);
  EXPECT_EQ(smooth.at(512, 5, 3), light);

  Image raw = decode_png(cut(img, "halves.png", false));
  EXPECT_EQ(raw.at(100, 300, 3), light);  // without matting it stays
}

TEST_F(InferenceTest, ReducedAndEnlargedImagesGetAMaskOfTheirOwnSize) {
  // 3000x20 (reduced, antialiased) and 300x2000 (enlarged in one direction): the
  // mask keeps the black/white split at the same place.
  for (auto [w, h] : {std::pair{3000, 20}, std::pair{300, 2000}}) {
    Image img = uniform(w, h, 0, 0, 0);
    for (int y = 0; y < h; ++y)
      for (int x = w / 2; x < w; ++x)
        for (int c = 0; c < 3; ++c) img.at(x, y, c) = 255;
    Image out = decode_png(cut(img, "wide.png"));
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    EXPECT_EQ(out.at(2, h / 2, 3), int(standard_alpha(0, 0, 0)));
    EXPECT_EQ(out.at(w - 3, h / 2, 3), int(standard_alpha(255, 255, 255)));
  }
}

TEST_F(InferenceTest, ExifOrientationSixGivesAPortraitResult) {
  // Stored 4000x3000 with its top half red and bottom half blue; shown turned a
  // quarter clockwise, the red half is on the right.
  Image img = uniform(4000, 3000, 0, 0, 255);
  for (int y = 0; y < 1500; ++y)
    for (int x = 0; x < 4000; ++x) {
      img.at(x, y, 0) = 255;
      img.at(x, y, 2) = 0;
    }
  fs::path p = root() / "photo.jpg";
  write_file(p, jpeg_with_orientation(img, 6));
  Image out = decode_png(bc::remove_background(p.string()));
  ASSERT_EQ(out.width, 3000);
  ASSERT_EQ(out.height, 4000);
  EXPECT_GT(out.at(2900, 2000, 0), 200);  // red, on the right
  EXPECT_NEAR(out.at(2900, 2000, 3), standard_alpha(255, 0, 0), 2);
  EXPECT_GT(out.at(100, 2000, 2), 200);  // blue, on the left
  EXPECT_NEAR(out.at(100, 2000, 3), standard_alpha(0, 0, 255), 2);
}

TEST_F(InferenceTest, ConcurrentCutoutsShareTheModelAndAgree) {
  const std::string expected = cut(uniform(64, 64, 200, 30, 90), "c.png");
  auto first = bc::detail::loaded_model();
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(
        [&, i] { results[i] = bc::remove_background((root() / "c.png").string()); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
  EXPECT_EQ(bc::detail::loaded_model(), first);
}

TEST_F(InferenceTest, AnOutputOfTheWrongShapeIsRefused) {
  app::onnx::FloatTensor t{{1, 1, 512, 512}, std::vector<float>(512 * 512)};
  try {
    bc::detail::mask_from_logits(t, 10, 10, true);
    FAIL();
  } catch (const app::AppError& e) {
    EXPECT_EQ(e.user_text(), "模型输出的形状不是 1024×1024，无法生成蒙版");
  }
}

class LoadFailureTest : public CutoutTest {};

constexpr auto failure_text = &testsupport::thrown_user_text;

TEST_F(LoadFailureTest, EachMissingPieceIsNamed) {
  EXPECT_EQ(failure_text([] { bc::load_model(); }), bc::kNotInstalledText);
  EXPECT_EQ(failure_text([] { bc::remove_background("/nowhere.png"); }), bc::kNotInstalledText);

  install_model(standard_model());
  EXPECT_EQ(failure_text([&] { bc::remove_background((root() / "none.png").string()); }),
            "找不到图片文件：" + (root() / "none.png").string());
  write_file(root() / "bad.png", "not an image");
  EXPECT_EQ(failure_text([&] { bc::remove_background((root() / "bad.png").string()); }),
            "无法识别的图片格式");

  // The library stays loaded once it was; each test case runs in its own process
  // under ctest, where this part runs.
  if (!app::onnx::ort_loaded()) {
    testsupport::ScopedEnv lib("ZELVOR_ORT_LIBRARY", (root() / "libonnxruntime.so.1").string());
    std::string text = failure_text([] { bc::load_model(); });
    EXPECT_EQ(
        text,
        "无法加载 ONNX Runtime 运行库 " + (root() / "libonnxruntime.so.1").string() +
            "：文件不存在（可用环境变量 ZELVOR_ORT_LIBRARY 指定 libonnxruntime.so.1 的位置）");
    write_file(root() / "libonnxruntime.so.1", "not a library");
    text = failure_text([] { bc::load_model(); });
    EXPECT_NE(text.find("无法加载 ONNX Runtime 运行库"), std::string::npos) << text;
    EXPECT_NE(text.find("file too short"), std::string::npos) << text;  // the loader's reason
  }
  // Failures are not kept: with the library back the model loads.
  EXPECT_EQ(failure_text([] { bc::load_model(); }), "(no error)");
}

TEST_F(LoadFailureTest, AModelTheRuntimeCannotReadGivesTheRuntimesText) {
  write_file(bc::model_dir() / bc::MODEL_FILENAME, "this is not an onnx model");
  std::string text = failure_text([] { bc::load_model(); });
  EXPECT_NE(text.find("birefnet-general.onnx"), std::string::npos) << text;
}

}  // namespace
}  // namespace cutout_test
