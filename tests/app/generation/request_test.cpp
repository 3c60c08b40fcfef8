#include "app/generation/request.h"

#include <algorithm>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "app/common/error.h"
#include "app/common/json.h"
#include "app/generation/reference_encoding.h"
#include "app/image/image.h"
#include "app/providers/registry.h"
#include "support/error_text.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace app::generation {
namespace {

using testsupport::ScopedEnv;

using testsupport::invalid_input_text;

TEST(ResponseFormat, GptImageModelsRefuseIt) {
  EXPECT_FALSE(model_accepts_response_format("gpt_image_2"));
  EXPECT_FALSE(model_accepts_response_format(" GPT-Image-2.5-vantor "));
  EXPECT_TRUE(model_accepts_response_format("gemini-nano-banana-2.1"));
  EXPECT_TRUE(model_accepts_response_format("my-gpt-image"));
}

class GenerationRequestTest : public ::testing::Test {
 protected:
  ScopedEnv image_model_{providers::IMAGE_MODEL_ENV, std::nullopt};
};

TEST_F(GenerationRequestTest, JsonBodyGolden) {
  GenerationWish wish;
  wish.prompt = "  白色背景上的香水瓶  ";
  wish.size = "300x200";
  wish.quality = " high ";
  wish.count = 2;
  wish.model = "gemini-nano-banana-2.1";
  wish.output_format = " JPG ";
  wish.background = "Opaque";
  EXPECT_EQ(dump_json(build_generation_request(wish)),
            R"({"background":"opaque","model":"gemini-nano-banana-2.1","n":2,)"
            R"("output_format":"jpeg","prompt":"白色背景上的香水瓶","quality":"high",)"
            R"("response_format":"b64_json","size":"768x512"})");
}

TEST_F(GenerationRequestTest, DefaultsAndModelRule) {
  GenerationWish wish;
  wish.prompt = "p";
  wish.quality = "";
  auto request = build_generation_request(wish);
  EXPECT_EQ(request["model"], "gpt-image-2.5-vantor");
  EXPECT_EQ(request["size"], "auto");
  EXPECT_EQ(request["quality"], "auto");
  EXPECT_EQ(request["n"], 1);
  EXPECT_FALSE(request.contains("response_format"));
  EXPECT_FALSE(request.contains("output_format"));
  EXPECT_FALSE(request.contains("background"));
  EXPECT_FALSE(request.contains("image"));

  ScopedEnv env(providers::IMAGE_MODEL_ENV, "gpt_image_2");
  EXPECT_EQ(build_generation_request(wish)["model"], "gpt_image_2");
  EXPECT_FALSE(build_generation_request(wish).contains("response_format"));
}

TEST_F(GenerationRequestTest, TransparencyOverridesFormatAndBackground) {
  GenerationWish wish;
  wish.prompt = "p";
  wish.transparent_background = true;
  wish.output_format = "webp";
  wish.background = "opaque";
  auto request = build_generation_request(wish);
  EXPECT_EQ(request["transparent_background"], true);
  EXPECT_EQ(request["output_format"], "png");
  EXPECT_EQ(request["background"], "transparent");

  wish.transparent_background = false;
  wish.output_format = "gif";
  wish.background = "white";
  request = build_generation_request(wish);
  EXPECT_FALSE(request.contains("output_format"));
  EXPECT_FALSE(request.contains("background"));
  EXPECT_FALSE(request.contains("transparent_background"));
}

TEST_F(GenerationRequestTest, Validation) {
  GenerationWish wish;
  wish.prompt = "   ";
  EXPECT_EQ(invalid_input_text([&] { build_generation_request(wish); }), "请输入提示词");
  wish.prompt = "p";
  for (int count : {0, 5, -1}) {
    wish.count = count;
    EXPECT_EQ(invalid_input_text([&] { build_generation_request(wish); }), "一次最多生成 4 张");
  }
  wish.count = 4;
  wish.cards.assign(6, card_from_path("/x.png"));
  EXPECT_EQ(invalid_input_text([&] { build_generation_request(wish); }), "最多 5 张参考图");
}

TEST_F(GenerationRequestTest, ReferencesAndMaskAreDataUrls) {
  testsupport::TempDir dir;
  // Files that are not images travel unchanged, which makes the data URLs predictable.
  const std::string ref = dir.path() + "/ref.bin", mask = dir.path() + "/mask.png";
  std::ofstream(ref, std::ios::binary) << "reference bytes";
  std::ofstream(mask, std::ios::binary) << "mask bytes";
  GenerationWish wish;
  wish.prompt = "把 @图1 放大";
  wish.cards = {card_from_path(ref), card_from_path(ref)};
  wish.mask_path = mask;
  auto request = build_generation_request(wish);
  ASSERT_EQ(request["image"].size(), 2u);
  EXPECT_EQ(request["image"][0],
            "data:application/octet-stream;base64," + base64_encode("reference bytes"));
  EXPECT_EQ(request["mask"], "data:image/png;base64," + base64_encode("mask bytes"));
  EXPECT_NE(request["prompt"].get<std::string>().find("图2（参考素材 2）：ref.bin"),
            std::string::npos);
}

// A gradient under noise of `amplitude`; with alpha, the left quarter is transparent.
image::Image textured(int w, int h, int channels, int amplitude) {
  image::Image out(w, h, channels);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < std::min(channels, 3); ++c) {
        int v = (x + y * c) * 255 / (w + h) + static_cast<int>(rng() % (2 * amplitude + 1));
        out.at(x, y, c) = static_cast<uint8_t>(std::clamp(v - amplitude, 0, 255));
      }
      if (channels == 4) out.at(x, y, 3) = x < w / 4 ? 0 : 255;
    }
  }
  return out;
}

TEST_F(GenerationRequestTest, BudgetsPerReferenceCountAndForTheMask) {
  testsupport::TempDir dir;
  const std::string photo = image::encode_jpeg(textured(1400, 1000, 3, 6), {90, false});
  ASSERT_GT(photo.size(), 180000u) << photo.size();
  ASSERT_LT(photo.size(), 900000u) << photo.size();
  const std::string cutout = image::encode_png(textured(600, 600, 4, 127), {6, false});
  ASSERT_GT(cutout.size(), 900000u);
  const std::string photo_path = dir.path() + "/photo.jpg", mask_path = dir.path() + "/mask.png";
  std::ofstream(photo_path, std::ios::binary) << photo;
  std::ofstream(mask_path, std::ios::binary) << cutout;
  const std::string photo_url = "data:image/jpeg;base64," + base64_encode(photo);

  GenerationWish wish;
  wish.prompt = "p";
  wish.cards = {card_from_path(photo_path)};
  wish.mask_path = mask_path;
  auto one = build_generation_request(wish);
  EXPECT_EQ(one["image"][0], photo_url) << "one reference: 900000 bytes, the file fits";
  EXPECT_EQ(one["mask"], "data:image/png;base64," + base64_encode(cutout))
      << "the mask keeps its alpha and its 16000000-byte budget";

  wish.cards.assign(5, card_from_path(photo_path));
  auto five = build_generation_request(wish);
  ASSERT_EQ(five["image"].size(), 5u);
  for (const auto& url : five["image"]) {
    auto ref = data_url_to_bytes(url.get<std::string>());
    EXPECT_EQ(ref.content_type, "image/jpeg");
    EXPECT_LE(ref.bytes.size(), 180000u) << "five references: 180000 bytes each";
  }
}

}  // namespace
}  // namespace app::generation
