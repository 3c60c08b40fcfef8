// Manual font picks: which members a pick writes, which tasks a batch-wide pick skips,
// and the per-character font lookup with its fallbacks.
#include <gtest/gtest.h>

#include "app/batch_edit/batch_edit.h"
#include "fixtures.h"

namespace batch_edit_test {
namespace {

using app::batch_edit::apply_font_pick;
using nlohmann::json;

const json kSegTask = {
    {"ink_bbox", {0, 0, 10, 10}},
    {"size", 30},
    {"segments",
     {{{"text", "12期"},
       {"size", 30},
       {"font_path", "/f/auto-cjk.ttf"},
       {"font_paths", {{"cjk", "/f/auto-cjk.ttf"}, {"latin", "/f/auto-latin.ttf"}}}}}}};

TEST(FontPick, LatinOnlyPickBecomesTheMainFontAndKeepsSizes) {
  const json pick = {{"latin", {{"path", "/f/pick.ttc"}, {"index", 2}}}};
  const json t = apply_font_pick(kSegTask, pick);
  const json& seg = t["segments"][0];
  EXPECT_EQ(seg["font_paths"], (json{{"cjk", "/f/auto-cjk.ttf"}, {"latin", "/f/pick.ttc"}}));
  EXPECT_EQ(seg["font_index"], (json{{"latin", 2}}));
  EXPECT_EQ(seg["font_path"], "/f/pick.ttc");
  EXPECT_EQ(seg["font_index_main"], 2);
  EXPECT_EQ(seg["size"], 30);
  EXPECT_EQ(seg["font_manual"], true);
  EXPECT_EQ(t["font_path"], "/f/pick.ttc");
  EXPECT_EQ(t["font_manual"], pick);
  EXPECT_FALSE(t.contains("force_font"));

  const json sized = apply_font_pick(kSegTask, {{"cjk", {{"path", "/f/c.ttc"}, {"size", 33.5}}},
                                                {"latin", {{"path", "/f/l.ttf"}}},
                                                {"force", true}});
  EXPECT_EQ(sized["segments"][0]["font_path"], "/f/c.ttc");  // cjk is the main pick
  EXPECT_EQ(sized["segments"][0]["size"], 33.5);
  EXPECT_EQ(sized["font_index_main"], 0);
  EXPECT_EQ(sized["force_font"], true);
  // A later pick without force removes the flag.
  EXPECT_FALSE(apply_font_pick(sized, pick).contains("force_font"));
}

TEST(FontPick, EmptyPicksChangeNothingAndTasksWithoutSegmentsGetThePick) {
  for (const json& none : {json(), json::object(), json{{"cjk", {{"path", ""}}}}}) {
    EXPECT_EQ(apply_font_pick(kSegTask, none), kSegTask) << none.dump();
  }
  const json plain = {{"ink_bbox", {0, 0, 5, 5}}, {"size", 20}};
  const json t = apply_font_pick(plain, {{"cjk", {{"path", "/f/c.ttc"}, {"index", 1}}}});
  EXPECT_EQ(t["font_paths"], (json{{"cjk", "/f/c.ttc"}}));
  EXPECT_EQ(t["font_index"], (json{{"cjk", 1}}));
  EXPECT_EQ(t["font_index_main"], 1);
  EXPECT_EQ(t["size"], 20);
  EXPECT_FALSE(t.contains("segments"));
}

TEST(FontPick, BatchPickSkipsLockedTasksAndCountsChanges) {
  const json pick = {{"cjk", {{"path", "/f/c.ttc"}}}};
  json tasks = json::array({kSegTask, kSegTask, "not a task", kSegTask});
  tasks[1]["font_locked"] = true;
  tasks[3] = apply_font_pick(tasks[3], pick);  // already has this pick
  EXPECT_EQ(app::batch_edit::apply_font_pick_all(tasks, pick), 1);
  EXPECT_EQ(tasks[0]["font_path"], "/f/c.ttc");
  EXPECT_FALSE(tasks[1].contains("font_manual"));
}

TEST(FontPick, CharacterFontAndFaceFallBackInOrder) {
  using app::batch_edit::segment_font;
  using app::batch_edit::segment_index;
  const json seg = {{"font_paths", {{"cjk", "/c"}}},
                    {"font_index", {{"cjk", 3}}},
                    {"font_path", "/main"},
                    {"font_index_main", 5}};
  EXPECT_EQ(segment_font(seg, U'期'), "/c");
  EXPECT_EQ(segment_font(seg, U'9'), "/c");  // no latin font: the cjk one
  EXPECT_EQ(segment_index(seg, U'9'), 3);
  EXPECT_EQ(segment_font(json{{"font_path", "/main"}}, U'9'), "/main");
  EXPECT_EQ(segment_index(json{{"font_index_main", 5}}, U'9'), 5);
  EXPECT_EQ(segment_index(json{{"font_index", {{"latin", "x"}}}}, U'9'), 0);
  EXPECT_EQ(segment_font(json::object(), U'9'), "");
}

TEST(FontPick, RenderSegmentFitsAManualFontToTheMeasuredHeight) {
  using namespace app::text_toolkit::testing;
  // Measured CJK glyphs 36 pixels high; the stored size 30 would print them smaller.
  const json seg = {{"size", 30},
                    {"font_path", kCjkBoldFont},
                    {"font_manual", true},
                    {"glyphs", json::array({json::array({"期", {0, 0, 36, 36}}),
                                            json::array({"息", {40, 0, 76, 36}})})}};
  const double fitted = app::batch_edit::_fit_size_to_segment(seg, "期息", 30);
  EXPECT_GT(fitted, 36);
  EXPECT_LT(fitted, 42);
  const auto alpha = app::batch_edit::render_segment("期息", seg);
  ASSERT_TRUE(alpha);
  EXPECT_NEAR(alpha->height, 36, 2);
  // Out of the 0.7..1.4 range the stored size stays.
  EXPECT_EQ(app::batch_edit::_fit_size_to_segment(seg, "期息", 12), 12);
  // Two distinct fonts: CJK and Latin characters drawn each in their own.
  const json mixed = {{"size", 30},
                      {"font_path", kCjkBoldFont},
                      {"font_paths", {{"cjk", kCjkBoldFont}, {"latin", kLatinFont}}}};
  EXPECT_TRUE(app::batch_edit::render_segment("12期", mixed));
  EXPECT_FALSE(app::batch_edit::render_new_text("12", "", 30));
}

}  // namespace
}  // namespace batch_edit_test
