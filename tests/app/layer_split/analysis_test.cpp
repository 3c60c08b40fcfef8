// /api/layer-split/analyze through the real process against the fake vision service:
// the payload, the plan's box and type rules, previews, the base-address order and the
// style mode with its fallback calls.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/base64.h"
#include "app/common/fs.h"
#include "app/image/image.h"
#include "app/layer_semantics/layer_fixtures.h"
#include "layer_split_server.h"

namespace {

namespace fs = std::filesystem;
namespace lf = layer_fixtures;
using layertest::LayerSplitServer;
using nlohmann::json;
using testsupport::FakeGateway;

class Analysis : public layertest::SourceSuite {
 protected:
  void SetUp() override {
    SourceSuite::SetUp();
    start(lf::background());
  }
  layertest::Answer analyze(const json& extra = json::object()) {
    json body = {{"image_path", source_}};
    body.update(extra);
    return s().post("/api/layer-split/analyze", body);
  }
  json calls() { return gw().requests("/v1/layers/analyze"); }
  fs::path previews() { return s().home() / "Pictures" / "Zelvor电商" / "拆层参考" / "预览"; }
};

TEST_F(Analysis, PlanWithPayloadPreviewsAndSummary) {
  auto r = analyze({{"prompt", "  拆出商品和标题  "}});
  ASSERT_EQ(r.status, 200) << r.body << s().output();

  ASSERT_EQ(calls().size(), 1u);
  const json call = calls()[0];
  const json sent = call["json"];
  EXPECT_EQ(app::base64_decode_strict(sent["image_base64"].get<std::string>()),
            app::read_file_bytes(source_));
  EXPECT_EQ(sent["image_name"], "商品.png");
  EXPECT_EQ(sent["width"], lf::kSide);
  EXPECT_EQ(sent["height"], lf::kSide);
  EXPECT_EQ(sent["prompt"], "拆出商品和标题");
  EXPECT_EQ(sent["max_layers"], 6);
  EXPECT_EQ(sent["codex_assist"], true);
  EXPECT_EQ(sent["device_id"], "dev-9");
  EXPECT_EQ(call["headers"]["authorization"], "Bearer zs_layer_token");
  EXPECT_EQ(call["host"], "127.0.0.1:" + std::to_string(gw().port()));  // direct first

  const json& b = r.body;
  EXPECT_EQ(b["width"], lf::kSide);
  EXPECT_EQ(b["image_description"], "一张商品主图");
  EXPECT_EQ(b["analysis_mode"], "plan");
  ASSERT_EQ(b["layers"].size(), 3u);
  EXPECT_EQ(b["layers"][0]["type"], "bg");
  EXPECT_EQ(b["layers"][1]["type"], "product");
  EXPECT_EQ(b["layers"][1]["generation_prompt"], "红色圆形商品，居中");
  EXPECT_EQ(b["layers"][2]["type"], "text");  // "主标题" with type "element"
  EXPECT_EQ(b["layers"][1]["bbox"], (json{{"x", 50}, {"y", 50}, {"width", 100}, {"height", 100}}));
  EXPECT_EQ(b["layers"][1]["bbox_valid"], true);
  EXPECT_EQ(b["layers"][1]["analysis_issue"], "");

  // Previews: at most 112 x 112, never enlarged, aspect kept.
  const std::vector<std::tuple<int, std::string, int, int>> expected = {
      {0, "商品_bg_preview.png", 112, 112},
      {1, "商品_product_preview.png", 100, 100},
      {2, "商品_title_preview.png", 112, 20}};
  for (const auto& [i, name, w, h] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(b["layers"][i]["thumbnail_path"], (previews() / name).string());
    const auto img = app::image::read_image(previews() / name);
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
    EXPECT_EQ(img.channels, 4);
  }

  const json& meta = b["analysisMeta"];
  EXPECT_EQ(meta["purpose"], "layer");
  EXPECT_EQ(meta["attempts"], 1);
  EXPECT_EQ(meta["fallbackUsed"], false);
  EXPECT_EQ(meta["retryUsed"], false);
  EXPECT_EQ(meta["route"], "vision-main");
  EXPECT_EQ(meta["model"], "fake-vision-1");
  EXPECT_EQ(meta["analysisMode"], "plan");
  EXPECT_GE(meta["elapsedMs"], 0);
  ASSERT_EQ(meta["requestLog"].size(), 1u);
  const json& entry = meta["requestLog"][0];
  EXPECT_EQ(entry["attempt"], 1);
  EXPECT_EQ(entry["stage"], "analyze");
  EXPECT_EQ(entry["base"], gw().base_url());
  EXPECT_EQ(entry["retryReason"], "");
  EXPECT_EQ(entry["status"], "success");
  EXPECT_EQ(entry["route"], "vision-main");
  EXPECT_EQ(entry["model"], "fake-vision-1");
  const std::string out = s().output();
  EXPECT_NE(out.find("[layer-split] request purpose=layer stage=analyze attempt=1 base=" +
                     gw().base_url()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("status=ok elapsed_ms="), std::string::npos);
  EXPECT_NE(out.find("route=vision-main model=fake-vision-1"), std::string::npos);
}

TEST_F(Analysis, BoxAndTypeRules) {
  gw().set_state({{"analysis_layers",
                   {
                       // 99 % of the image: a product cannot be the whole image, a backdrop can.
                       {{"id", "p"},
                        {"name", "商品"},
                        {"type", "subject"},
                        {"bbox", {{"x", 0}, {"y", 0}, {"width", 199}, {"height", 199}}}},
                       {{"id", "b"},
                        {"name", "底图"},
                        {"type", "backdrop"},
                        {"bbox", {{"x", 0}, {"y", 0}, {"width", 199}, {"height", 199}}}},
                       // Starts outside the image: clamped to the last column and row.
                       {{"id", 7},
                        {"category", "TITLE"},
                        {"bbox", {{"x", 500}, {"y", "250"}, {"width", 40}, {"height", 9}}}},
                       {{"name", "装饰"}, {"bbox", {{"x", 1}, {"y", 1}, {"width", 5}}}},
                       {{"id", "a/../b"},
                        {"name", "标签"},
                        {"type", "model"},
                        {"desc", " 说明 "},
                        {"bbox", {{"x", 10.5}, {"y", 11.5}, {"width", "20"}, {"height", 30}}}},
                   }}});
  auto r = analyze();
  ASSERT_EQ(r.status, 200) << r.body;
  const json& layers = r.body["layers"];
  ASSERT_EQ(layers.size(), 5u);

  EXPECT_EQ(layers[0]["type"], "product");
  EXPECT_EQ(layers[0]["bbox"], nullptr);
  EXPECT_EQ(layers[0]["bbox_valid"], false);
  EXPECT_EQ(layers[0]["analysis_issue"], "非背景图层被返回为整张图，无法验证真实区域");
  EXPECT_EQ(layers[0]["thumbnail_path"], "");

  EXPECT_EQ(layers[1]["type"], "bg");
  EXPECT_EQ(layers[1]["bbox_valid"], true);
  EXPECT_EQ(layers[1]["bbox"]["width"], 199);

  EXPECT_EQ(layers[2]["id"], "7");
  EXPECT_EQ(layers[2]["name"], "图层 3");
  EXPECT_EQ(layers[2]["type"], "text");
  EXPECT_EQ(layers[2]["bbox"], (json{{"x", 199}, {"y", 199}, {"width", 1}, {"height", 1}}));

  EXPECT_EQ(layers[3]["id"], "layer_3");
  EXPECT_EQ(layers[3]["type"], "element");
  EXPECT_EQ(layers[3]["bbox_valid"], false);
  EXPECT_EQ(layers[3]["analysis_issue"], "辅助模型未返回完整的区域坐标");

  EXPECT_EQ(layers[4]["type"], "product");
  EXPECT_EQ(layers[4]["description"], "说明");
  EXPECT_EQ(layers[4]["bbox"], (json{{"x", 10}, {"y", 12}, {"width", 20}, {"height", 30}}));
  // The id's "/" and "." never reach the file system as path parts.
  EXPECT_EQ(layers[4]["thumbnail_path"], (previews() / "商品_a____b_preview.png").string());
  EXPECT_TRUE(fs::exists(previews() / "商品_a____b_preview.png"));
}

TEST_F(Analysis, RefusalsBeforeAnyCall) {
  const fs::path big = s().file("big.png");
  { std::ofstream(big) << "x"; }
  fs::resize_file(big, 17 * 1024 * 1024);
  struct Case {
    json body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json::object(), "请选择待分析的图片"},
      {{{"image_path", "  "}}, "请选择待分析的图片"},
      {{{"image_path", s().file("none.png").string()}}, "图片文件不存在"},
      {{{"image_path", big.string()}}, "图片超过 16MB 限制"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = s().post("/api/layer-split/analyze", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["error"], c.error);
  }
  EXPECT_TRUE(calls().empty());

  LayerSplitServer signed_out(gw(), false);
  auto r = signed_out.post("/api/layer-split/analyze", {{"image_path", source_}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["error"], "请先登录Zelvor电商账号");
}

TEST_F(Analysis, LayerModeMovesOnOnlyAfterATransportFailure) {
  // HTTP 500 on the direct address: no second call.
  gw().script("POST", "/v1/layers/analyze",
              json::array({{{"status", 500}, {"json", {{"error", "上游忙"}}}}}));
  auto r = analyze();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "AI 分析服务异常：上游忙");
  EXPECT_EQ(r.body["analysisMeta"]["attempts"], 1);
  EXPECT_EQ(r.body["analysisMeta"]["requestLog"][0]["status"], "error");
  EXPECT_EQ(r.body["analysisMeta"]["requestLog"][0]["error"], "上游忙");
  EXPECT_EQ(calls().size(), 1u);

  // A reset connection: the gateway address answers.
  gw().reset();
  gw().script("POST", "/v1/layers/analyze", json::array({{{"fail", "reset"}}}));
  r = analyze();
  ASSERT_EQ(r.status, 200) << r.body;
  const json& meta = r.body["analysisMeta"];
  EXPECT_EQ(meta["attempts"], 2);
  EXPECT_EQ(meta["fallbackUsed"], true);
  EXPECT_EQ(meta["retryUsed"], false);
  EXPECT_EQ(meta["requestLog"][0]["status"], "error");
  EXPECT_EQ(meta["requestLog"][1]["base"], gw().other_host_url());
  EXPECT_EQ(calls()[1]["host"], "localhost:" + std::to_string(gw().port()));
  EXPECT_NE(s().output().find("stage=analyze attempt=1 base=" + gw().base_url() + " status=error"),
            std::string::npos);

  // An empty plan.
  gw().reset();
  gw().set_state({{"analysis_layers", json::array()}});
  r = analyze();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["layers"], json::array());
  EXPECT_EQ(r.body["message"], "未识别到可拆分的图层");
}

TEST_F(Analysis, StyleModeCardFallbackAndFailure) {
  auto r = analyze({{"purpose", " style "}, {"prompt", "ignored"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json sent = calls()[0]["json"];
  EXPECT_EQ(sent["max_layers"], 1);
  EXPECT_TRUE(sent["prompt"].get<std::string>().starts_with("只返回一个覆盖整张图片的图层规划"));
  EXPECT_EQ(r.body["stylePrompt"],
            "风格：极简商务；配色：蓝白冷调；光影：柔和顶光；氛围：干净专业");
  EXPECT_EQ(r.body["styleTerms"].size(), 4u);
  EXPECT_EQ(r.body["styleTerms"][1], (json{{"label", "配色"}, {"value", "蓝白冷调"}}));
  EXPECT_EQ(r.body["locked"], true);
  EXPECT_EQ(r.body["analysisMeta"]["purpose"], "style");

  // Style mode moves on after any failure, even an HTTP one.
  gw().reset();
  gw().script("POST", "/v1/layers/analyze",
              json::array({{{"status", 500}, {"json", {{"error", "忙"}}}}}));
  r = analyze({{"purpose", "style"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["analysisMeta"]["attempts"], 2);
  EXPECT_EQ(r.body["analysisMeta"]["fallbackUsed"], true);
  EXPECT_EQ(r.body["analysisMeta"]["retryUsed"], false);

  // An answer without usable text: one fallback call with the plain payload finds the card.
  gw().reset();
  gw().script("POST", "/v1/layers/analyze", json::array({{{"json", {{"layers", json::array()}}}}}));
  r = analyze({{"purpose", "style"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(calls().size(), 2u);
  const json fallback = calls()[1]["json"];
  EXPECT_EQ(fallback["prompt"], "");
  EXPECT_EQ(fallback["max_layers"], 1);
  EXPECT_EQ(fallback["codex_assist"], false);
  const json& meta = r.body["analysisMeta"];
  EXPECT_EQ(meta["retryUsed"], true);
  EXPECT_EQ(meta["requestLog"][1]["stage"], "style-fallback");
  EXPECT_EQ(meta["requestLog"][1]["retryReason"], "empty-note");
  EXPECT_EQ(meta["requestLog"][1]["base"], gw().base_url());
  EXPECT_NE(s().output().find("stage=style-fallback attempt=2 base=" + gw().base_url() +
                              " retry=empty-note"),
            std::string::npos);

  // Never any text: both fallback calls, then the style message with every attempt.
  gw().reset();
  gw().set_state({{"analysis_style", ""}});
  r = analyze({{"purpose", "style"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "辅助视觉模型未返回风格描述，请换一张参考图重试");
  EXPECT_EQ(r.body["analysisMeta"]["attempts"], 3);
  EXPECT_EQ(r.body["analysisMeta"]["retryUsed"], true);
  EXPECT_EQ(r.body["analysisMeta"]["requestLog"][2]["base"], gw().other_host_url());
}

}  // namespace
