// Reading texts with a vision model over real TLS: batches of 8 crops, the prompt byte for
// byte, the crop encoding, the answer parsing, and what a failure leaves behind.
#include <gtest/gtest.h>

#include "app/batch_edit/batch_edit.h"
#include "app/common/base64.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/image/image.h"
#include "app/providers/fake_provider.h"
#include "app/providers/https.h"
#include "cards.h"
#include "model_suite.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace batch_edit_test {
namespace {

using app::batch_edit::fill_texts_with_vlm;
using app::batch_edit::parse_vlm_answer;

// The reading prompt as the product sends it, written out here on its own.
const char* const kPrompt =
    "你是电商图片处理助手。给你若干张从图上裁下来的文字小图，请逐张读出上面的文字，并判断它属于哪一"
    "类。"
    "只输出 JSON 数组，每个元素 "
    "{\"i\":序号,\"text\":\"文字\",\"kind\":\"price|title|spec|note|other\"}，"
    "不要输出任何解释。读不出来的就 text 填空字符串。";

class VlmReading : public ModelSuite<VlmReading> {
 protected:
  void SetUp() override {
    app::atomic_write_text(
        registry_,
        nlohmann::json{
            {"models",
             {{{"id", "other"}, {"url", " "}},
              {{"id", "reader"}, {"url", provider_->base_url() + "/v1"}, {"apiKey", "sk-test"}}}}}
            .dump());
    // A card with one long line; every task points at it.
    ColorPlane p = card(1200, 200, {255, 255, 255});
    ink_ = draw_text(p, "全场满299减50", kCjkBoldFont, 56, {20, 20, 20}, 20, 40);
    write_card(image_, p);
  }
  nlohmann::json post(const std::string& path, const nlohmann::json& body) {
    app::providers::HttpsRequest req;
    req.method = "POST";
    req.url = provider_->base_url() + path;
    req.body = body.dump();
    return nlohmann::json::parse(app::providers::https_request(req).body);
  }
  nlohmann::json tasks(int n, Rect box) {
    nlohmann::json out = nlohmann::json::array();
    for (int k = 0; k < n; ++k) {
      out.push_back(
          {{"file", image_}, {"ink_bbox", app::batch_edit::rect_json(box)}, {"original", ""}});
    }
    return out;
  }

  Rect ink_;
};

TEST_F(VlmReading, ReadsInBatchesOfEightWithTheExactPromptAndCrops) {
  nlohmann::json answers = nlohmann::json::array();
  for (int k = 1; k <= 10; ++k)
    answers.push_back(
        {{"text", " 第" + std::to_string(k) + " "}, {"kind", k == 1 ? "price" : "spec"}});
  post("/script", {{"answers", answers}});
  nlohmann::json list = tasks(11, ink_);
  list[4]["original"] = "已填";  // not pending: never sent
  std::vector<std::string> lines;
  fill_texts_with_vlm(list, std::nullopt, [&](const std::string& l) { lines.push_back(l); });

  EXPECT_EQ(lines, (std::vector<std::string>{"视觉识别文字 1-8/10…", "视觉识别文字 9-10/10…"}));
  EXPECT_EQ(list[0]["original"], "第1");
  EXPECT_EQ(list[0]["kind"], "价格");
  EXPECT_EQ(list[3]["original"], "第4");
  EXPECT_EQ(list[4]["original"], "已填");
  EXPECT_FALSE(list[4].contains("kind"));
  EXPECT_EQ(list[5]["original"], "第5");
  EXPECT_EQ(list[5]["kind"], "规格/机制");
  EXPECT_EQ(list[10]["original"], "第10");

  const nlohmann::json sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  const auto& first = sent[0];
  EXPECT_EQ(first["model"], "reader");
  EXPECT_EQ(first["max_tokens"], 2048);
  EXPECT_EQ(first["temperature"], 0.1);
  EXPECT_EQ(first["messages"][0], (nlohmann::json{{"role", "system"}, {"content", kPrompt}}));
  const auto& parts = first["messages"][1]["content"];
  ASSERT_EQ(parts.size(), 17u);
  EXPECT_EQ(parts[0], (nlohmann::json{{"type", "text"}, {"text", "#1"}}));
  EXPECT_EQ(parts[14]["text"], "#8");
  EXPECT_EQ(parts[16]["text"], "按 #序号 顺序输出 JSON 数组，包含全部 8 项。");
  EXPECT_EQ(sent[1]["messages"][1]["content"].back()["text"],
            "按 #序号 顺序输出 JSON 数组，包含全部 2 项。");

  // The crop: the ink box padded by 4, enlarged 3 times, but never wider than 900.
  const std::string url = parts[1]["image_url"]["url"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(prefix));
  const auto png = app::base64_decode_strict(url.substr(prefix.size()));
  ASSERT_TRUE(png);
  const app::image::Image crop = app::image::decode(*png);
  const int w = (ink_.width() + 8) * 3, h = (ink_.height() + 8) * 3;
  ASSERT_GT(w, 900);
  EXPECT_EQ(crop.width, 900);
  EXPECT_EQ(crop.height, h * 900 / w);
}

TEST_F(VlmReading, SmallCropsAreEnlargedThreeTimes) {
  post("/script", {{"answers", {"x"}}});
  nlohmann::json list = tasks(1, Rect{20, 40, 80, 70});
  fill_texts_with_vlm(list, std::string("reader"));
  const std::string url = requests()[0]["messages"][1]["content"][1]["image_url"]["url"];
  const app::image::Image crop = app::image::decode(*app::base64_decode_strict(url.substr(22)));
  EXPECT_EQ(crop.width, 68 * 3);
  EXPECT_EQ(crop.height, 38 * 3);
}

TEST_F(VlmReading, AFailingRequestStopsTheReadingAndKeepsEarlierBatches) {
  nlohmann::json answers = nlohmann::json::array();
  for (int k = 1; k <= 8; ++k) answers.push_back("文" + std::to_string(k));
  post("/script", {{"answers", answers}});  // the second batch finds the script empty: 503
  nlohmann::json list = tasks(12, ink_);
  std::vector<std::string> lines;
  fill_texts_with_vlm(list, std::nullopt, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "视觉识别中断：模型 reader 请求失败：reader overloaded");
  EXPECT_EQ(list[7]["original"], "文8");
  EXPECT_EQ(list[7]["kind"], "其它");
  EXPECT_EQ(list[8]["original"], "");
}

TEST_F(VlmReading, ModelChoiceFailuresAreRaised) {
  {
    testsupport::ScopedEnv gone("OMBRIX_MODELS_FILE", work_.path() + "/none.json");
    nlohmann::json list = tasks(1, ink_);
    try {
      fill_texts_with_vlm(list, std::nullopt);
      FAIL() << "no registry must raise";
    } catch (const app::AppError& e) {
      EXPECT_EQ(e.user_text(), "未找到模型注册表 ~/.ombrix/models.json");
    }
  }
  app::atomic_write_text(registry_, R"([{"id": "a", "url": ""}, "x"])");
  nlohmann::json list = tasks(1, ink_);
  try {
    fill_texts_with_vlm(list, std::nullopt);
    FAIL() << "no usable entry must raise";
  } catch (const app::AppError& e) {
    EXPECT_EQ(e.user_text(), "没有可用模型");
  }
}

TEST_F(VlmReading, ScanReportsAReadingFailureAndStillAnswers) {
  testsupport::ScopedEnv gone("OMBRIX_MODELS_FILE", work_.path() + "/none.json");
  std::vector<std::string> lines;
  const nlohmann::json r =
      app::batch_edit::scan_images({image_}, nullptr, true, std::nullopt, false,
                                   [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(r["vlm_used"], true);
  ASSERT_FALSE(r["tasks"].empty());
  EXPECT_EQ(r["tasks"][0]["original"], "");
  EXPECT_EQ(lines.back(), "视觉识别失败（可手填原文）：未找到模型注册表 ~/.ombrix/models.json");
}

TEST(VlmAnswer, ParsesTheArrayInsideProseAndSkipsWhatDoesNotFit) {
  const auto r = parse_vlm_answer(
      "好的：\n[{\"i\":1,\"text\":\" 99元 \",\"kind\":\"price\"},{\"i\":\"2\",\"text\":\"标\","
      "\"kind\":\"title\"},{\"i\":\"x\",\"text\":\"no\"},{\"i\":3,\"kind\":\"banner\"},"
      "{\"i\":4,\"text\":\"n\",\"kind\":\"note\"},7]\n完毕");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].text, "99元");
  EXPECT_EQ(r[0].kind, "价格");
  EXPECT_EQ(r[1].i, 2);
  EXPECT_EQ(r[1].kind, "标题");
  EXPECT_EQ(r[2].text, "");
  EXPECT_EQ(r[2].kind, "其它");
  EXPECT_EQ(r[3].kind, "说明");
  for (const char* bad : {"no brackets", "[not json]", "] backwards [", "{\"i\": 1}"}) {
    EXPECT_TRUE(parse_vlm_answer(bad).empty()) << bad;
  }
}

}  // namespace
}  // namespace batch_edit_test
