#include <gtest/gtest.h>

#include "app/inpaint/inpaint.h"
#include "fixtures.h"
#include "support/process.h"

namespace app::inpaint {
namespace {

namespace fs = std::filesystem;
using inpaint_test::gradient;
constexpr auto invalid_text = testsupport::invalid_input_text;
using inpaint_test::write_image;
using nlohmann::json;

json rect_json(int l, int t, int r, int b) {
  return {{"left", l}, {"top", t}, {"right", r}, {"bottom", b}};
}

TEST(InpaintGeometry, ContextRectGrowsTowardsTheMinimumWithinTheDocument) {
  struct Case {
    InpaintRect selection;
    int doc_w, doc_h;
    double padding;
    InpaintRect crop;
  };
  const Case cases[] = {
      {{100, 100, 200, 150}, 2000, 2000, 0.6, {0, 0, 1024, 1024}},
      {{900, 900, 1100, 1000}, 2000, 2000, 0.6, {488, 438, 1512, 1462}},
      {{10, 10, 60, 40}, 800, 600, 0.6, {0, 0, 800, 600}},
      // Near the far corner: room the right side lacks is not given to the left.
      {{1900, 1950, 2000, 2000}, 2000, 2000, 0.6, {1423, 1448, 2000, 2000}},
      // A large selection only gets its padding, clipped.
      {{100, 100, 1600, 1300}, 2000, 1400, 0.2, {0, 0, 1840, 1400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.selection.left) + "," + std::to_string(c.selection.top));
    EXPECT_EQ(compute_context_rect(c.selection, c.doc_w, c.doc_h, c.padding), c.crop);
  }
  EXPECT_EQ(clamp_padding(5), 1.5);
  EXPECT_EQ(clamp_padding(0), 0.2);
  EXPECT_EQ(clamp_padding("x"), 0.6);
  EXPECT_EQ(clamp_padding(json()), 0.6);
  EXPECT_EQ(clamp_padding(std::nan("")), 0.6);
}

TEST(InpaintGeometry, SelectionNormalisation) {
  EXPECT_EQ(normalize_rect({{"left", 10.5}, {"top", 11.5}, {"right", 20.4}, {"bottom", 30}}, 100,
                           100, "选区"),
            (InpaintRect{10, 12, 20, 30}));
  const std::pair<json, const char*> refusals[] = {
      {json::array({1, 2, 3, 4}), "选区格式无效"},
      {{{"left", "a"}, {"top", 0}, {"right", 5}, {"bottom", 5}}, "选区坐标无效"},
      {{{"top", 0}, {"right", 5}, {"bottom", 5}}, "选区坐标无效"},
      {rect_json(5, 0, 5, 5), "选区为空，请重新框选"},
      {rect_json(0, 9, 5, 3), "选区为空，请重新框选"},
      {rect_json(1900, 100, 2100, 150),
       "选区超出画布范围（画布 2000×2000，选区 1900,100 → 2100,150）"},
      {rect_json(-1, 0, 10, 10), "选区超出画布范围（画布 2000×2000，选区 -1,0 → 10,10）"},
  };
  for (const auto& [rect, text] : refusals)
    EXPECT_EQ(invalid_text([&] { normalize_rect(rect, 2000, 2000, "选区"); }), text) << rect;
}

TEST(InpaintGeometry, FeatherDefaultsAndRings) {
  EXPECT_EQ(default_feather_px({0, 0, 50, 400}), 1);
  EXPECT_EQ(default_feather_px({0, 0, 125, 125}), 2);  // 2.5 rounds to even
  EXPECT_EQ(default_feather_px({0, 0, 3000, 3000}), 48);
  EXPECT_EQ(default_feather_px({0, 0, 0, 10}), 1);

  const image::Image a = feather_alpha(100, 50, 10);
  const int expected[] = {0, 26, 51, 76, 102, 128, 153, 178, 204, 230, 255, 255};
  for (int k = 0; k < 12; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(a.at(k, 25), expected[k]);       // from the left edge inward
    EXPECT_EQ(a.at(99 - k, 25), expected[k]);  // from the right
    EXPECT_EQ(a.at(50, 49 - k), expected[k]);  // from the bottom
  }
  EXPECT_EQ(a.at(3, 7), 76);  // a corner takes the nearer edge's ring
  // No feather, or one covering the patch: opaque everywhere.
  for (double f : {0.0, 25.0, 30.0, -3.0}) {
    const image::Image full = feather_alpha(100, 50, f);
    EXPECT_EQ(*std::min_element(full.pixels.begin(), full.pixels.end()), 255) << f;
  }
  EXPECT_EQ(feather_alpha(100, 50, 10.9).at(1, 25), 26);  // made whole by dropping the fraction
}

class InpaintFiles : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  fs::path results_ = dir_ / "生成结果";
  image::Image doc_ = gradient(1500, 1200);
  fs::path doc_path_ = write_image(dir_ / "canvas.png", doc_);
};

TEST_F(InpaintFiles, ContextCropAndMask) {
  InpaintContext c =
      build_inpaint_context(doc_path_, rect_json(700, 500, 800, 560), 1500, 1200, results_, 0.6);
  EXPECT_EQ(c.crop_rect, (InpaintRect{238, 18, 1262, 1042}));
  EXPECT_TRUE(c.crop_path.filename().string().starts_with("inpaint-context-"));
  const image::Image crop = image::read_image(c.crop_path);
  ASSERT_EQ(crop.width, 1024);
  ASSERT_EQ(crop.height, 1024);
  for (auto [x, y] : {std::pair{0, 0}, {1023, 1023}, {512, 100}})
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(crop.at(x, y, ch), doc_.at(238 + x, 18 + y, ch));

  const fs::path mask_path = build_inpaint_mask(c.crop_rect, {700, 500, 800, 560}, results_);
  const image::Image mask = image::read_image(mask_path);
  ASSERT_EQ(mask.channels, 4);
  ASSERT_EQ(mask.width, 1024);
  for (auto [x, y, a] : {std::tuple{461, 481, 255},
                         {462, 482, 0},
                         {561, 541, 0},
                         {562, 541, 255},
                         {561, 542, 255},
                         {0, 0, 255}}) {
    EXPECT_EQ(mask.at(x, y, 3), a) << x << "," << y;
    EXPECT_EQ(mask.at(x, y, 0), 0);
  }

  EXPECT_EQ(invalid_text([&] {
              build_inpaint_mask({0, 0, 0, 10}, {0, 0, 1, 1}, results_);
            }),
            "裁剪区域无效");
  EXPECT_EQ(invalid_text([&] {
              build_inpaint_mask({0, 0, 10, 10}, {5, 5, 11, 8}, results_);
            }),
            "选区不在裁剪区域内，无法生成遮罩");
  EXPECT_EQ(invalid_text([&] {
              build_inpaint_context(doc_path_, rect_json(0, 0, 5, 5), 1400, 1200, results_, 0.6);
            }),
            "画布尺寸不一致：期望 1400×1200，实际 1500×1200");
  EXPECT_EQ(invalid_text([&] {
              build_inpaint_context(doc_path_, rect_json(0, 0, 5, 5), 0, 1200, results_, 0.6);
            }),
            "画布尺寸无效");
  EXPECT_EQ(invalid_text([&] {
              build_inpaint_context(dir_ / "nope.png", rect_json(0, 0, 5, 5), 10, 10, results_,
                                    0.6);
            }),
            "局部重绘的原图不存在，请重新选择");
}

// The patch laid over the document changes nothing outside the selection, and inside
// the feathered rim it is the answer stretched to the crop.
TEST_F(InpaintFiles, PatchComposesOnlyInsideTheSelection) {
  const InpaintRect crop{0, 0, 1500, 1100};
  const InpaintRect sel{600, 400, 900, 700};
  // A fixed square answer, as some routes give: uniform so stretching keeps it exact.
  image::Image answer(1024, 1024, 3);
  image::fill_rect(answer, 0, 0, 1024, 1024, {250, 5, 77});
  const fs::path answer_path = write_image(dir_ / "answer.png", answer);

  InpaintPatch p = compose_inpaint_patch(answer_path, crop, sel, results_, 6);
  EXPECT_EQ(p.patch_rect, sel);
  EXPECT_TRUE(p.patch_path.filename().string().starts_with("inpaint-patch-"));
  const image::Image patch = image::read_image(p.patch_path);
  ASSERT_EQ(patch.channels, 4);
  ASSERT_EQ(patch.width, 300);
  ASSERT_EQ(patch.height, 300);
  EXPECT_EQ(patch.at(0, 150, 3), 0);
  EXPECT_EQ(patch.at(3, 150, 3), 128);
  EXPECT_EQ(patch.at(6, 150, 3), 255);

  image::Image composed = image::to_rgba(doc_);
  image::alpha_composite(composed, patch, sel.left, sel.top);
  const image::Image original = image::to_rgba(doc_);
  for (int y = 0; y < doc_.height; ++y)
    for (int x = 0; x < doc_.width; ++x) {
      const bool inside = x >= sel.left && x < sel.right && y >= sel.top && y < sel.bottom;
      if (inside) continue;
      for (int ch = 0; ch < 4; ++ch)
        ASSERT_EQ(composed.at(x, y, ch), original.at(x, y, ch)) << x << "," << y;
    }
  EXPECT_EQ(composed.at(750, 550, 0), 250);
  EXPECT_EQ(composed.at(750, 550, 2), 77);

  // The default feather follows the selection (300 → 6); an answer of the crop's size
  // is cut without resampling.
  const fs::path exact = write_image(dir_ / "exact.png", gradient(1500, 1100));
  const image::Image cut =
      image::read_image(compose_inpaint_patch(exact, crop, sel, results_).patch_path);
  EXPECT_EQ(cut.at(6, 150, 3), 255);
  EXPECT_EQ(cut.at(5, 150, 3), 212);
  EXPECT_EQ(cut.at(150, 150, 0), gradient(1500, 1100).at(750, 550, 0));
}

TEST_F(InpaintFiles, PatchRefusalsAndAnUnreadableAnswer) {
  const fs::path answer = write_image(dir_ / "a.png", image::Image(10, 10, 3));
  EXPECT_EQ(invalid_text([&] {
              compose_inpaint_patch(dir_ / "none.png", {0, 0, 9, 9}, {1, 1, 2, 2}, results_);
            }),
            "重绘结果文件不存在");
  EXPECT_EQ(invalid_text([&] {
              compose_inpaint_patch(answer, {0, 0, 9, 0}, {1, 1, 2, 2}, results_);
            }),
            "裁剪区域无效");
  EXPECT_EQ(invalid_text([&] {
              compose_inpaint_patch(answer, {0, 0, 9, 9}, {1, 1, 1, 2}, results_);
            }),
            "选区无效");
  EXPECT_EQ(invalid_text([&] {
              compose_inpaint_patch(answer, {0, 0, 9, 9}, {5, 5, 10, 6}, results_);
            }),
            "选区不在裁剪区域内，无法生成补丁");
  std::ofstream(dir_ / "junk.png") << "not an image";
  try {
    compose_inpaint_patch(dir_ / "junk.png", {0, 0, 9, 9}, {1, 1, 2, 2}, results_);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kUpstream);
    EXPECT_EQ(e.user_text(), "重绘结果图片无法读取，请确认调用记录后再重试");
  }
}

TEST_F(InpaintFiles, PlanFromTheBody) {
  const fs::path extra = write_image(dir_ / "extra.png", image::Image(4, 4, 3));
  json options = {{"selection", {{"left", 700.6}, {"top", 500}, {"right", 800.5}, {"bottom", 560}}},
                  {"document", {{"width", 1500}, {"height", 1200}, {"id", 42}}},
                  {"reference_files", json::array({" ", extra.string()})}};
  InpaintPlan plan = prepare_inpaint(options, doc_path_, results_);
  // The crop used the rounded edges (701, 800); mask and patch the truncated ones.
  EXPECT_EQ(plan.selection, (InpaintRect{700, 500, 800, 560}));
  EXPECT_EQ(plan.context.crop_rect, (InpaintRect{238, 18, 1262, 1042}));
  EXPECT_EQ(plan.size(), "1024x1024");
  EXPECT_EQ(plan.extra_references, std::vector<std::string>{extra.string()});
  EXPECT_EQ(plan.document_id, "42");
  EXPECT_EQ(plan.document_name, "");
  EXPECT_EQ(plan.feather_px, 1);
  EXPECT_TRUE(fs::exists(plan.mask_path));
  EXPECT_EQ(inpaint_prompt_constraint(plan),
            "局部重绘约束：第一张图是需要修改的画布裁剪图，画面中 462,482 到 562,542 "
            "像素范围内的区域需要重绘，范围外的所有像素必须与原图逐像素保持一致，不得移动构图、"
            "不得改变物体位置与比例、不得重绘范围外的任何内容。");
  options["feather_px"] = 9;
  EXPECT_EQ(prepare_inpaint(options, doc_path_, results_).feather_px, 9);

  const std::pair<json, const char*> refusals[] = {
      {"x", "局部重绘参数无效"},
      {{{"document", "doc"}}, "画布信息无效"},
      {{{"reference_files", "a.png"}}, "参考素材格式无效"},
      {{{"reference_files", {extra.string(), extra.string()}}}, "参考素材最多 1 张"},
      {{{"reference_files", {(dir_ / "gone.png").string()}}}, "有参考素材不存在，请重新选择"},
      {{{"document", {{"width", 1500}, {"height", 1200}}}}, "选区格式无效"},
      {{{"selection", rect_json(0, 0, 5, 5)}}, "画布尺寸无效"},
  };
  for (const auto& [opts, text] : refusals)
    EXPECT_EQ(invalid_text([&] { prepare_inpaint(opts, doc_path_, results_); }), text) << opts;
}

}  // namespace
}  // namespace app::inpaint
