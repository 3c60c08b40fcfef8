// Measuring a line again with its text: one line printed in two sizes and colours gives
// two segments with what they were drawn with; the window of slices follows the text.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/batch_edit/batch_edit.h"
#include "cards.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace batch_edit_test {
namespace {

using app::batch_edit::reanalyze_with_text;
using app::batch_edit::rect_from_json;
using app::batch_edit::rect_json;

class Segments : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink(kCjkBoldFont, fonts_.path() + "/NotoSansCJK-Bold.ttc");
    std::filesystem::create_symlink(kCjkFont, fonts_.path() + "/NotoSansCJK-Regular.ttc");
    // 「12期免息」 large in red beside 「低至49.45元/天」 small and dark, centred on it.
    ColorPlane p = card(760, 150, {255, 255, 255});
    big_ = draw_text(p, "12期免息", kCjkBoldFont, 56, {210, 30, 40}, 20, 40);
    small_ = draw_text(p, "低至49.45元/天", kCjkFont, 30, {50, 50, 60}, big_.x1 + 24, 52);
    write_card(file_, p);
  }
  nlohmann::json task(const Rect& bbox) {
    return {{"id", "t1"}, {"file", file_}, {"bbox", rect_json(bbox)}, {"original", "x"}};
  }

  testsupport::TempDir fonts_, data_, work_;
  testsupport::ScopedEnv f_{"ZELVOR_FONT_DIRS", fonts_.path()};
  testsupport::ScopedEnv a_{"ZELVOR_APP_DATA_DIR", data_.path()};
  std::string file_ = work_.path() + "/line.png";
  Rect big_, small_;
};

TEST_F(Segments, TwoSizesInOneLineGiveTwoSegments) {
  const Rect line = app::text_toolkit::hull(big_, small_);
  const Rect bbox{line.x0 - 2, line.y0 - 2, line.x1 + 2, line.y1 + 2};
  std::vector<std::string> lines;
  const nlohmann::json t = reanalyze_with_text(task(bbox), "12期免息低至49.45元/天",
                                               [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(t.contains("segments")) << t.dump(1);
  const auto& segs = t["segments"];
  ASSERT_EQ(segs.size(), 2u) << segs.dump(1);
  EXPECT_EQ(segs[0]["text"], "12期免息");
  EXPECT_EQ(segs[1]["text"], "低至49.45元/天");
  // Sizes are calibrated on the CJK glyphs' ink heights of the matched font.
  EXPECT_NEAR(segs[0]["size"].get<double>(), 56, 56 * 0.12);
  EXPECT_NEAR(segs[1]["size"].get<double>(), 30, 30 * 0.12);
  EXPECT_EQ(segs[1]["font_path"], fonts_.path() + "/NotoSansCJK-Regular.ttc");
  const auto ink0 = segs[0]["ink"], ink1 = segs[1]["ink"];
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(ink0[c].get<int>(), (std::array<int, 3>{210, 30, 40})[c], 12) << c;
    EXPECT_NEAR(ink1[c].get<int>(), (std::array<int, 3>{50, 50, 60})[c], 12) << c;
  }
  EXPECT_EQ(*rect_from_json(segs[0]["ink_bbox"]), big_);
  // Slices pair with characters: one glyph box per character, left to right, inside
  // the segment's ink box.
  const auto& glyphs = segs[1]["glyphs"];
  ASSERT_EQ(glyphs.size(), 10u);
  EXPECT_EQ(glyphs[0][0], "低");
  EXPECT_EQ(glyphs[4][0], ".");
  EXPECT_LT(rect_from_json(glyphs[4][1])->height(), 8);
  for (size_t i = 1; i < glyphs.size(); ++i) {
    EXPECT_GE(rect_from_json(glyphs[i][1])->x0, rect_from_json(glyphs[i - 1][1])->x1 - 1);
  }
  // Fonts per class and the main font: the CJK candidate for a run with CJK characters.
  EXPECT_TRUE(segs[0]["fonts_by_class"].contains("cjk"));
  EXPECT_TRUE(segs[0]["fonts_by_class"].contains("latin"));
  EXPECT_EQ(segs[0]["font_path"], segs[0]["font_paths"]["cjk"]);
  EXPECT_EQ(segs[0]["font_path"], fonts_.path() + "/NotoSansCJK-Bold.ttc");
  // The task takes the measurements of its longest segment.
  EXPECT_EQ(t["size"], segs[1]["size"]);
  EXPECT_EQ(t["ink"], segs[1]["ink"]);
  EXPECT_EQ(t["glyphs"].size(), 15u);
  EXPECT_EQ(t["note"], "");
  EXPECT_EQ(t["original"], "x");  // the caller keeps the original
}

TEST_F(Segments, TextCoveringPartOfTheLineTakesTheBestWindow) {
  const Rect line = app::text_toolkit::hull(big_, small_);
  const Rect bbox{line.x0 - 2, line.y0 - 2, line.x1 + 2, line.y1 + 2};
  const nlohmann::json t = reanalyze_with_text(task(bbox), "12期免息");
  ASSERT_TRUE(t.contains("segments")) << t.dump(1);
  ASSERT_EQ(t["segments"].size(), 1u);
  EXPECT_EQ(*rect_from_json(t["segments"][0]["ink_bbox"]), big_);
}

TEST_F(Segments, UnreadableImageLeavesTheTaskAndFailedSegmentsFallBackToTheLine) {
  nlohmann::json gone = task(big_);
  gone["file"] = work_.path() + "/missing.png";
  EXPECT_EQ(reanalyze_with_text(gone, "12期免息"), gone);

  // Far more characters than the line holds: no segments; the whole line is matched.
  nlohmann::json t = task(big_);
  t["segments"] = nlohmann::json::array({{{"text", "old"}}});
  const nlohmann::json r = reanalyze_with_text(t, "12期免息12期免息12期免息");
  EXPECT_FALSE(r.contains("segments"));
  EXPECT_EQ(r["glyphs"], nlohmann::json::array());
  EXPECT_TRUE(r["fonts"].is_array());
}

TEST_F(Segments, TightenKeepsTheDensestLineAtFullWidth) {
  ColorPlane p = card(500, 200, {255, 255, 255});
  const Rect a = draw_text(p, "夏季新品", kCjkBoldFont, 44, {0, 0, 0}, 30, 20);
  draw_text(p, "包邮", kCjkFont, 20, {0, 0, 0}, 30, 120);
  const Rect block{20, 10, 480, 160};
  const auto t = app::batch_edit::_tighten_to_text_line(grey_of(p), block);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->x0, 20);
  EXPECT_EQ(t->x1, 480);
  EXPECT_NEAR(t->y0, a.y0, 2);
  EXPECT_NEAR(t->y1, a.y1, 2);
  // A band of 8 rows or fewer is no text line.
  ColorPlane thin = card(200, 40, {255, 255, 255});
  fill_rect(thin, Rect{10, 10, 190, 18}, {0, 0, 0});
  EXPECT_FALSE(app::batch_edit::_tighten_to_text_line(grey_of(thin), Rect{0, 0, 200, 40}));
}

}  // namespace
}  // namespace batch_edit_test

namespace batch_edit_test {
namespace {

TEST(SharedBank, GlyphsOfEveryImageOfABatchGoIntoOneBank) {
  testsupport::TempDir fonts, data, work;
  std::filesystem::create_symlink(kCjkFont, fonts.path() + "/NotoSansCJK-Regular.ttc");
  testsupport::ScopedEnv f("ZELVOR_FONT_DIRS", fonts.path());
  testsupport::ScopedEnv a("ZELVOR_APP_DATA_DIR", data.path());
  const std::string a1 = work.path() + "/a1.png", a2 = work.path() + "/a2.png";
  write_card(a1, layout_a(kWarm));
  write_card(a2, layout_a(kCool));
  nlohmann::json scan = app::batch_edit::scan_images({a1, a2}, nullptr, false, std::nullopt, false);
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& t : scan["tasks"]) {
    if (app::batch_edit::rect_from_json(t["bbox"])->y0 > 100) continue;  // the title lines
    tasks.push_back(reanalyze_with_text(t, "夏季新品上市"));
  }
  ASSERT_EQ(tasks.size(), 2u);
  ASSERT_TRUE(tasks[0].contains("segments")) << tasks[0].dump(1);

  const app::glyph_bank::GlyphBank bank = app::batch_edit::build_glyph_bank(tasks);
  EXPECT_EQ(bank.size(), 12u);
  const auto* samples = bank.samples(U'新');
  ASSERT_NE(samples, nullptr);
  ASSERT_EQ(samples->size(), 2u);
  EXPECT_NE((*samples)[0].src, (*samples)[1].src);
  // Each image's ink stays with its own tag.
  const auto warm = bank.ink_hint(std::nullopt, tasks[0]["id"].get<std::string>() + "#0");
  ASSERT_TRUE(warm);
  EXPECT_NEAR((*warm)[2], tasks[0]["file"] == a1 ? 30 : 90, 15);
  EXPECT_EQ(bank.missing("新品免邮"), U"免邮");
}

}  // namespace
}  // namespace batch_edit_test
