#include "app/generation/request.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/common/error.h"
#include "app/common/json.h"
#include "app/generation/invalid_input.h"
#include "app/generation/reference_encoding.h"
#include "app/providers/registry.h"
#include "app/providers/scoped_env.h"
#include "support/process.h"

namespace app::generation {
namespace {

using providers_test::ScopedEnv;

using generation_test::invalid_input_text;

TEST(RequestHeaders, UnifiedRouteAndOwnService) {
  providers::HeaderList unified = {{"Authorization", "Bearer tok-123"},
                                   {"X-Device-ID", "dev-1"},
                                   {"X-Plugin-Version", "zelvor-ecommerce/0.10.9"}};
  EXPECT_EQ(build_request_headers("统一入口", "  tok-123 \n", " dev-1 "), unified);
  EXPECT_EQ(build_request_headers("自有服务", " sk-1 "),
            (providers::HeaderList{{"Authorization", "Bearer sk-1"}}));
  EXPECT_EQ(invalid_input_text([] { build_request_headers("统一入口", "   "); }), "请先登录");
  EXPECT_EQ(invalid_input_text([] { build_request_headers("自有服务", ""); }), "请填写 API Key");
}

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

}  // namespace
}  // namespace app::generation
