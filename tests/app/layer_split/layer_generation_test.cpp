// /api/layer-split/generate-layer through the real process: the reference crop or the
// whole image, the fixed generation request, the RGBA copy and the transparency check.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/common/base64.h"
#include "app/image/image.h"
#include "app/layer_semantics/layer_fixtures.h"
#include "app/size_rules/size_rules.h"
#include "layer_split_server.h"

namespace {

namespace fs = std::filesystem;
namespace lf = layer_fixtures;
using layertest::LayerSplitServer;
using nlohmann::json;
using testsupport::FakeGateway;

class LayerGeneration : public layertest::SourceSuite {
 protected:
  void SetUp() override {
    SourceSuite::SetUp();
    start(lf::product());
  }
  layertest::Answer generate(const json& layer, const json& extra = json::object()) {
    json body = {{"image_path", source_}, {"layer", layer}};
    body.update(extra);
    return s().post("/api/layer-split/generate-layer", body);
  }
  // The text fields of the one generation request.
  json sent_fields() {
    const json reqs = gw().requests("/v1/images/edits");
    EXPECT_EQ(reqs.size(), 1u);
    json fields = json::object();
    for (const auto& part : reqs.at(0)["parts"]) {
      if (part["filename"].is_null() && part["text"].is_string())
        fields[part["name"].get<std::string>()] = part["text"];
    }
    return fields;
  }
};

const json kProduct = {
    {"id", "product"},         {"name", "商品主体"},
    {"type", "product"},       {"description", "红色圆形商品"},
    {"generation_prompt", ""}, {"bbox", {{"x", 50}, {"y", 40}, {"width", 100}, {"height", 120}}},
    {"bbox_valid", true}};

TEST_F(LayerGeneration, CroppedLayerFromTheBox) {
  auto r = generate(kProduct);
  ASSERT_EQ(r.status, 200) << r.body << s().output();

  const fs::path reference =
      s().home() / "Pictures" / "Zelvor电商" / "拆层参考" / "商品_product.png";
  const auto crop = app::image::read_image(reference);
  EXPECT_EQ(crop.width, 100);
  EXPECT_EQ(crop.height, 120);
  EXPECT_EQ(crop.at(50, 60, 0), 230);  // the product's centre, from (100, 100) of the source

  const json fields = sent_fields();
  EXPECT_EQ(fields["model"], "gpt-image-2");
  EXPECT_EQ(fields["quality"], "high");
  EXPECT_EQ(fields["n"], "1");
  EXPECT_EQ(fields["transparent_background"], "true");
  EXPECT_EQ(fields["size"], app::size_rules::layer_split_generation_size(100, 120));
  const std::string prompt = fields["prompt"];
  for (const char* line :
       {"以所附参考图（它就是目标图层的裁剪区域）为唯一视觉依据", "\n目标图层名称：商品主体\n",
        "\n图层类别：product\n", "\n图层说明：红色圆形商品\n",
        "\n辅助视觉模型生成语境：红色圆形商品\n",  // falls back to the description
        "\n该图层在原图中的区域：x=50，y=40，width=100，height=120。\n"}) {
    EXPECT_NE(prompt.find(line), std::string::npos) << line << "\n" << prompt;
  }

  const json& b = r.body;
  EXPECT_EQ(b["canvas_mode"], "cropped");
  EXPECT_EQ(b["layer_id"], "product");
  EXPECT_EQ(b["layer_name"], "商品主体");
  EXPECT_EQ(b["bbox"], kProduct["bbox"]);
  EXPECT_EQ(b["alpha_ok"], true);
  EXPECT_EQ(b["warning"], "");
  const fs::path file = b["file_path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), s().out() / "拆层结果");
  const auto img = app::image::read_image(file);
  EXPECT_EQ(img.channels, 4);
  EXPECT_EQ(b["generated_size"], std::to_string(img.width) + "x" + std::to_string(img.height));
  EXPECT_TRUE(file.filename().string().ends_with("-layer-" +
                                                 b["generated_size"].get<std::string>() + ".png"));
}

TEST_F(LayerGeneration, FullCanvasWithoutABoxAndAnOpaqueAnswer) {
  // The gateway draws the checkerboard into the pixels: no transparent pixel at all.
  const std::string opaque =
      app::base64_encode(app::image::encode_png(app::image::Image(64, 48, 3, 200)));
  gw().script("POST", "/v1/images/edits",
              json::array({{{"json", {{"data", {{{"b64_json", opaque}}}}}}}}));
  json layer = kProduct;
  layer["bbox_valid"] = false;
  layer.erase("description");
  auto r = generate(layer, {{"image_width", 0}});
  ASSERT_EQ(r.status, 200) << r.body;

  const json fields = sent_fields();
  EXPECT_EQ(fields["size"], app::size_rules::layer_split_generation_size(lf::kSide, lf::kSide));
  const std::string prompt = fields["prompt"];
  EXPECT_TRUE(prompt.starts_with("以所附整张原图为参考"));
  EXPECT_NE(prompt.find("\n图层说明：无额外说明\n"), std::string::npos);
  EXPECT_NE(prompt.find("\n辅助视觉模型生成语境：按目标名称和视觉参考准确提取\n"),
            std::string::npos);
  EXPECT_NE(prompt.find("输出必须是 200x200 全画布构图"), std::string::npos);
  // The source itself is the reference: no crop is written.
  EXPECT_FALSE(
      fs::exists(s().home() / "Pictures" / "Zelvor电商" / "拆层参考" / "商品_product.png"));

  const json& b = r.body;
  EXPECT_EQ(b["canvas_mode"], "full");
  EXPECT_EQ(b["bbox"], (json{{"x", 0}, {"y", 0}, {"width", lf::kSide}, {"height", lf::kSide}}));
  EXPECT_EQ(b["generated_size"], "64x48");
  EXPECT_EQ(b["alpha_ok"], false);
  EXPECT_EQ(b["warning"], "上游本次没有返回透明通道（棋盘格被画进像素），建议重新生成或换线路");
  EXPECT_EQ(app::image::read_image(b["file_path"].get<std::string>()).channels, 4);
}

TEST_F(LayerGeneration, Refusals) {
  json bad_box = kProduct;
  bad_box["bbox"] = {{"x", "左上"}, {"y", 0}, {"width", 10}, {"height", 10}};
  struct Case {
    json body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"layer", kProduct}}, 400, "缺少图片或图层信息"},
      {{{"image_path", source_}}, 400, "缺少图片或图层信息"},
      {{{"image_path", s().file("gone.png").string()}, {"layer", kProduct}}, 400, "原始图片不存在"},
      {{{"image_path", source_}, {"layer", bad_box}}, 400, "AI 识别区域尺寸无效：x 不是数字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = s().post("/api/layer-split/generate-layer", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["error"], c.error);
  }
  const std::string not_image = s().file("notes.png").string();
  std::ofstream(not_image) << "plain text";
  auto r =
      s().post("/api/layer-split/generate-layer", {{"image_path", not_image}, {"layer", kProduct}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "无法读取原图尺寸");
  EXPECT_TRUE(gw().requests("/v1/images/edits").empty());

  gw().script("POST", "/v1/images/edits",
              json::array({{{"status", 500}, {"json", {{"error", "模型繁忙"}}}}}));
  r = generate(kProduct);
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body["error"].get<std::string>().starts_with("图层生成失败：")) << r.body;
  EXPECT_EQ(gw().requests("/v1/images/edits").size(), 1u);  // no fallback, no retry

  // A direct address that never received a byte: the same request goes to the gateway
  // base address, which answers.
  gw().reset();
  LayerSplitServer unresolvable(gw(), true, {{"ZELVOR_DIRECT_BASE_URL", "https://direct.invalid"}});
  r = unresolvable.post("/api/layer-split/generate-layer",
                        {{"image_path", source_}, {"layer", kProduct}});
  EXPECT_EQ(r.status, 200) << r.body;
  const json sent = gw().requests("/v1/images/edits");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["host"], "localhost:" + std::to_string(gw().port()));

  LayerSplitServer signed_out(gw(), false);
  r = signed_out.post("/api/layer-split/generate-layer",
                      {{"image_path", source_}, {"layer", kProduct}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["error"], "请先登录Zelvor电商账号");
}

}  // namespace
