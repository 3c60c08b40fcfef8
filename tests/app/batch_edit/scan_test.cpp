// The scan without the model: one task per detected block, in per-image, per-layout and
// region modes, with the whole-line measurements a block without text gets.
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "app/batch_edit/batch_edit.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "cards.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace batch_edit_test {
namespace {

using app::batch_edit::scan_images;

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = dir_.path() + "/";
    write_card(d_ + "a1.png", layout_a(kWarm));
    write_card(d_ + "a2.png", layout_a(kCool));
    write_card(d_ + "b1.png", layout_b(kWarm));
    std::ofstream(d_ + "bad.jpg") << "garbage";
    paths_ = {d_ + "a1.png", d_ + "bad.jpg", d_ + "b1.png", d_ + "a2.png"};
  }
  testsupport::TempDir dir_;
  std::string d_;
  std::vector<std::string> paths_;
};

TEST_F(Scan, PerImageGivesEveryFileItsOwnTasks) {
  std::vector<std::string> lines;
  const nlohmann::json r = scan_images(paths_, nullptr, false, std::nullopt, false,
                                       [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(r["vlm_used"], false);
  ASSERT_EQ(r["groups"].size(), 2u);
  const auto& tasks = r["tasks"];
  ASSERT_GE(tasks.size(), 6u) << tasks.dump(1);
  std::vector<std::string> files;
  for (size_t k = 0; k < tasks.size(); ++k) {
    const auto& t = tasks[k];
    EXPECT_EQ(t["id"], "t" + std::to_string(k + 1));
    EXPECT_EQ(t["region_id"], "auto");
    EXPECT_EQ(t["original"], "");
    EXPECT_EQ(t["new"], "");
    EXPECT_EQ(t["enabled"], false);
    EXPECT_EQ(t["applies_to"], nlohmann::json::array());
    EXPECT_EQ(t["fonts"], nlohmann::json::array());
    EXPECT_EQ(t["confidence"], 0.0);
    EXPECT_EQ(t["note"], "未识别字体：缺少原文，填了原文后可重新识别");
    const auto ink = *app::batch_edit::rect_from_json(t["ink_bbox"]);
    EXPECT_DOUBLE_EQ(t["size"].get<double>(), ink.height() / 0.72);
    if (files.empty() || files.back() != t["file"]) files.push_back(t["file"]);
  }
  // Groups first (layout A: a1 then a2), then files; the broken file has no task.
  EXPECT_EQ(files, (std::vector<std::string>{d_ + "a1.png", d_ + "a2.png", d_ + "b1.png"}));
  EXPECT_EQ(tasks[0]["group"], "g1");
  EXPECT_EQ(tasks[0]["group_label"], "版式 1（480×360 · 2 张）");
  EXPECT_EQ(tasks[0]["file_name"], "a1.png");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "分析 a2.png…"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "分析 bad.jpg…"), 0);

  // The title line of layout A is found with its ink: dark on the light card.
  const auto& title = tasks[0];
  const auto box = *app::batch_edit::rect_from_json(title["ink_bbox"]);
  EXPECT_NEAR(box.x0, 40, 4);
  EXPECT_EQ(title["polarity"], "dark");
  EXPECT_EQ(title["ink"], (nlohmann::json{40, 30, 30}));
}

TEST_F(Scan, PerLayoutScansRepresentativesAndSpreadsTasksOverTheGroup) {
  const nlohmann::json r = scan_images(paths_, nullptr, false, std::nullopt, true);
  std::set<std::string> files;
  for (const auto& t : r["tasks"]) {
    files.insert(t["file"]);
    if (t["file"] == d_ + "a1.png") {
      EXPECT_EQ(t["applies_to"], (nlohmann::json{d_ + "a2.png"}));
    }
    if (t["file"] == d_ + "b1.png") {
      EXPECT_EQ(t["applies_to"], nlohmann::json::array());
    }
  }
  EXPECT_EQ(files, (std::set<std::string>{d_ + "a1.png", d_ + "b1.png"}));
}

TEST_F(Scan, RegionsLimitDetectionAndAreFiledByImage) {
  const nlohmann::json regions = {
      {{"id", "sale"}, {"file", " " + d_ + "a1.png "}, {"rect", {30, 250, 300, 300}}},
      {{"id", "title"}, {"file", d_ + "a2.png"}, {"rect", {0, 0, 480, 120}}},
      {{"id", "all"}, {"rect", {0, 0, 480, 120}}}};
  const nlohmann::json r = scan_images(paths_, regions, false, std::nullopt, false);
  ASSERT_FALSE(r["tasks"].empty());
  std::set<std::string> regions_seen;
  for (const auto& t : r["tasks"]) {
    const auto box = *app::batch_edit::rect_from_json(t["bbox"]);
    regions_seen.insert(t["region_id"]);
    if (t["file"] == d_ + "a1.png") {
      EXPECT_EQ(t["region_id"], "sale");
      EXPECT_GE(box.y0, 250);
      EXPECT_LE(box.y1, 300);
      EXPECT_EQ(t["applies_to"], (nlohmann::json{d_ + "a2.png"}));
    } else if (t["file"] == d_ + "a2.png") {
      // Not the representative, but a region names it: it is scanned too.
      EXPECT_EQ(t["region_id"], "title");
      EXPECT_LE(box.y1, 120);
      EXPECT_EQ(t["applies_to"], (nlohmann::json{d_ + "a1.png"}));
    } else {
      EXPECT_EQ(t["file"], d_ + "b1.png");  // representatives only
      EXPECT_EQ(t["region_id"], "all");
      EXPECT_LE(box.y1, 120);
    }
  }
  EXPECT_EQ(regions_seen, (std::set<std::string>{"sale", "title", "all"}));
}

TEST(AnalyzeBlock, KnownTextGivesFontCandidatesOrTheStringFallback) {
  // Font matching needs fonts: one CJK face in a private font folder and index.
  testsupport::TempDir fonts, data;
  std::filesystem::create_symlink(kCjkBoldFont, fonts.path() + "/NotoSansCJK-Bold.ttc");
  testsupport::ScopedEnv fonts_env("ZELVOR_FONT_DIRS", fonts.path());
  testsupport::ScopedEnv data_env("ZELVOR_APP_DATA_DIR", data.path());

  ColorPlane p = card(400, 120, {255, 255, 255});
  const Rect ink = draw_text(p, "限时特惠", kCjkBoldFont, 48, {20, 20, 20}, 30, 30);
  const auto grey = grey_of(p);
  const auto blocks = app::text_toolkit::detect_text_blocks(grey);
  ASSERT_EQ(blocks.size(), 1u);
  const nlohmann::json a =
      app::batch_edit::analyze_block(grey, to_image(p), blocks[0], " 限时特惠 ");
  EXPECT_EQ(a["text"], "限时特惠");
  EXPECT_EQ(a["ink_bbox"], app::batch_edit::rect_json(ink));
  ASSERT_FALSE(a["fonts"].empty()) << a.dump();
  EXPECT_EQ(a["fonts"][0]["path"], fonts.path() + "/NotoSansCJK-Bold.ttc");
  EXPECT_NEAR(a["size"].get<double>(), 48, 4);
  EXPECT_GT(a["confidence"].get<double>(), 0.5);
  EXPECT_EQ(a["note"], "");

  // Eight characters for four glyph boxes cannot pair: the line is matched as a string.
  const nlohmann::json s =
      app::batch_edit::analyze_block(grey, to_image(p), blocks[0], "限时特惠限时特惠");
  EXPECT_EQ(s["glyph_count"], blocks[0].glyph_count());
  EXPECT_TRUE(s["fonts"].is_array());
}

}  // namespace
}  // namespace batch_edit_test
