// Applying tasks to files: the new text divided among segments, output names, one task
// spread over a group of differently coloured cards (each calibrated to its own ink),
// and a bad file reported without stopping the batch.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/batch_edit/text_edit.h"
#include "app/common/base64.h"
#include "app/common/fs.h"
#include "app/image/image.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/char_class.h"
#include "cards.h"
#include "lines.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace batch_edit_test {
namespace {

namespace fs = std::filesystem;
using namespace app::batch_edit;
using app::text_toolkit::to_color_plane;

TEST(ApplyEdits, NewTextDividedAmongSegments) {
  auto task = [](std::vector<std::string> texts, std::string nw) {
    nlohmann::json segs = nlohmann::json::array();
    for (auto& t : texts) segs.push_back({{"text", t}});
    return nlohmann::json{{"segments", segs}, {"new", nw}};
  };
  struct Case {
    std::vector<std::string> old_segments;
    std::string new_text;
    std::vector<std::string> want;
  } cases[] = {
      // 「低」 lies inside the equal block 「期免息低至」, so it stays with its segment.
      {{"12期免息", "低至49.45元/天"}, "24期免息低至38.23元/天", {"24期免息", "低至38.23元/天"}},
      {{"5折", "满3件"}, "3折  满2件", {"3折", "满2件"}},  // whitespace pieces
      {{"12期免息", "券"}, "12期免息", {"12期免息", ""}},  // a deleted segment
      {{"ab", "cd"}, "abXcd", {"abX", "cd"}},              // an insertion joins the part before
  };
  for (const auto& c : cases) {
    const auto parts = divide_new_text(task(c.old_segments, c.new_text));
    ASSERT_TRUE(parts) << c.new_text;
    EXPECT_EQ(*parts, c.want) << c.new_text;
  }
  EXPECT_FALSE(divide_new_text(task({"ab"}, "  ")));
  EXPECT_FALSE(divide_new_text({{"new", "x"}}));
}

TEST(ApplyEdits, EditOperationsOfLongestMatchingBlocks) {
  const auto ops = edit_ops(app::text_toolkit::utf8_to_u32("12期免息低至49.45元/天"),
                            app::text_toolkit::utf8_to_u32("24期免息低至38.23元/天"));
  std::string got;
  for (const auto& o : ops)
    got += std::string(1, o.tag) + std::to_string(o.i1) + "," + std::to_string(o.i2) + "," +
           std::to_string(o.j1) + "," + std::to_string(o.j2) + " ";
  EXPECT_EQ(got,
            "d0,1,0,0 e1,2,0,1 i2,2,1,2 e2,7,2,7 r7,9,7,9 e9,10,9,10 r10,12,10,12 e12,15,12,15 ");
}

TEST(ApplyEdits, OutputNames) {
  testsupport::TempDir src, out;
  struct Case {
    std::string source;
    std::string dir;
    std::string want;
  } cases[] = {
      {src.path() + "/a.png", out.path(), out.path() + "/a_改后.png"},
      {src.path() + "/a_改后.jpg", out.path(), out.path() + "/a_改后.jpg"},
      {src.path() + "/a_改后.jpg", src.path(), src.path() + "/a_改后2.jpg"},
      {src.path() + "/b", out.path(), out.path() + "/b_改后.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(output_path_for(c.source, c.dir).string(), c.want);
}

struct Scheme4 {
  Colour ground, ink;
};
const Scheme4 kSchemes[] = {{{250, 244, 236}, {40, 30, 30}},
                            {{228, 240, 252}, {30, 40, 110}},
                            {{240, 252, 240}, {20, 100, 40}},
                            {{255, 240, 250}, {120, 20, 60}}};

// 「5折」 over 「满3件」, as on every card of the group.
struct Card {
  Line sale, offer;
};
Card draw_card(const Scheme4& s, const char* digit) {
  const ColorPlane ground = card(300, 170, s.ground);
  Card c;
  c.sale = draw_line(ground, {{digit, 40}, {"折", 72, 40, kCjkBoldFont}}, s.ink, 70);
  c.offer = draw_line(c.sale.plane,
                      {{"满", 40, 40, kCjkBoldFont}, {"3", 90}, {"件", 120, 40, kCjkBoldFont}},
                      s.ink, 140);
  return c;
}

Rgb ink_in(const ColorPlane& p, const Rect& r) {
  return app::text_toolkit::ink_color(p, r, 0.75, Polarity::kDark);
}

class GroupApply : public ::testing::TestWithParam<bool> {};

// One task measured on the first card, applied to all four: each output takes its own
// card's ink, matches the card drawn with 「3折」 and keeps everything else.
TEST_P(GroupApply, OneTaskOverFourColourSchemes) {
  const bool force_font = GetParam();
  testsupport::TempDir work, out;
  std::vector<std::string> files;
  std::vector<Card> cards, truths;
  for (int k = 0; k < 4; ++k) {
    cards.push_back(draw_card(kSchemes[k], "5"));
    truths.push_back(draw_card(kSchemes[k], "3"));
    files.push_back(work.path() + "/card" + std::to_string(k) + ".png");
    write_card(files.back(), cards.back().offer.plane);
  }
  const Card& rep = cards[0];
  const Rect line = app::text_toolkit::hull(rect_from_json(rep.sale.seg["ink_bbox"]).value(),
                                            rect_from_json(rep.offer.seg["ink_bbox"]).value());
  nlohmann::json task = {{"id", "t1"},
                         {"file", files[0]},
                         {"applies_to", files},
                         {"enabled", true},
                         {"brand_font", ""},
                         {"force_font", force_font},
                         {"font_path", kLatinBoldFont},
                         {"bbox", rect_json(padded(line, 4))},
                         {"ink_bbox", rect_json(line)},
                         {"ink", {40, 30, 30}},
                         {"polarity", "dark"},
                         {"original", "5折 满3件"},
                         {"new", "3折 满3件"},
                         {"segments", {rep.sale.seg, rep.offer.seg}}};
  std::vector<std::string> lines;
  const nlohmann::json r = apply_tasks(
      nlohmann::json::array({task}), [&](const std::string& l) { lines.push_back(l); }, out.path());
  EXPECT_EQ(r["expanded"], 3);
  EXPECT_EQ(r["output_dir"], out.path());
  ASSERT_EQ(r["results"].size(), 4u) << r.dump(1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "改图 1/4：card0.png"), lines.end());
  for (int k = 0; k < 4; ++k) {
    const auto& res = r["results"][k];
    ASSERT_EQ(res["ok"], true) << res.dump();
    EXPECT_EQ(res["file"], files[k]);
    EXPECT_EQ(res["changed"], 1);
    EXPECT_EQ(res["output"], out.path() + "/card" + std::to_string(k) + "_改后.png");
    const ColorPlane edited =
        to_color_plane(app::image::read_image(res["output"].get<std::string>()));
    const ColorPlane& before = cards[k].offer.plane;
    const Rect five = cards[k].sale.boxes[0];
    const Rgb ink = ink_in(edited, padded(five, 2));
    const Colour want = kSchemes[k].ink;
    EXPECT_NEAR(ink.r, want[0], 20) << k;
    EXPECT_NEAR(ink.g, want[1], 20) << k;
    EXPECT_NEAR(ink.b, want[2], 20) << k;
    // Bound: a mean of 8 levels (each pixel against its best match within one pixel of the
    // truth) holds for the printed 「3」 moved by the centring, and for a font redraw of
    // the same face; a missing or wrong glyph gives several times more.
    const double d = tolerant_diff(edited, truths[k].offer.plane, padded(five, 4), 1);
    EXPECT_LT(d, 8.0) << k << " " << d;
    EXPECT_EQ(changed_outside(before, edited, padded(five, 8)), 0) << k;
    if (k == 1 && !force_font) dump("group_card1", {&before, &edited, &truths[k].offer.plane});
  }
}

INSTANTIATE_TEST_SUITE_P(CloneOrFont, GroupApply, ::testing::Values(false, true));

TEST(ApplyEdits, UnreadableFileFailsAloneAndDisabledTasksAreIgnored) {
  testsupport::TempDir work, out;
  const Card c = draw_card(kSchemes[0], "5");
  const std::string good = work.path() + "/good.png", bad = work.path() + "/bad.png";
  write_card(good, c.offer.plane);
  app::atomic_write_text(bad, "not an image");
  auto task = [&](const std::string& file, bool enabled) {
    return nlohmann::json{{"id", file},
                          {"file", file},
                          {"enabled", enabled},
                          {"brand_font", ""},
                          {"font_path", kLatinBoldFont},
                          {"ink_bbox", c.sale.seg["ink_bbox"]},
                          {"bbox", c.sale.seg["ink_bbox"]},
                          {"polarity", "dark"},
                          {"new", "3折"},
                          {"segments", {c.sale.seg}}};
  };
  const nlohmann::json r = apply_tasks(
      {task(bad, true), task(good, true), task(work.path() + "/other.png", false)}, {}, out.path());
  ASSERT_EQ(r["results"].size(), 2u) << r.dump(1);
  EXPECT_EQ(r["results"][0]["ok"], false);
  EXPECT_FALSE(r["results"][0]["error"].get<std::string>().empty());
  EXPECT_EQ(r["results"][1]["ok"], true);
  EXPECT_TRUE(fs::exists(out.path() + "/good_改后.png"));
  EXPECT_FALSE(fs::exists(out.path() + "/bad_改后.png"));
}

// Two tasks on neighbouring lines of one card: the second task's window holds the first
// line, so it must be cut from the card as the first task left it; cut from the source,
// pasting it back would put the old 「5」 back.
TEST(ApplyEdits, TasksOnNeighbouringLinesKeepEachOthersEdits) {
  testsupport::TempDir work, both_out, first_out;
  const Card c = draw_card(kSchemes[0], "5");
  const std::string file = work.path() + "/card.png";
  write_card(file, c.offer.plane);
  auto task = [&](const char* id, const Line& line, const char* nw) {
    return nlohmann::json{{"id", id},
                          {"file", file},
                          {"enabled", true},
                          {"brand_font", ""},
                          {"font_path", kLatinBoldFont},
                          {"ink_bbox", line.seg["ink_bbox"]},
                          {"bbox", line.seg["ink_bbox"]},
                          {"polarity", "dark"},
                          {"new", nw},
                          {"segments", {line.seg}}};
  };
  const auto sale = task("sale", c.sale, "3折"), offer = task("offer", c.offer, "满2件");
  const nlohmann::json both =
      apply_tasks(nlohmann::json::array({sale, offer}), {}, both_out.path());
  const nlohmann::json first = apply_tasks(nlohmann::json::array({sale}), {}, first_out.path());
  ASSERT_EQ(both["results"].size(), 1u) << both.dump(1);
  ASSERT_EQ(first["results"].size(), 1u) << first.dump(1);
  ASSERT_EQ(both["results"][0].value("tasks", nlohmann::json::array()).size(), 2u) << both.dump(1);
  EXPECT_EQ(both["results"][0]["tasks"][1]["outcome"], "changed") << both.dump(1);
  const auto read = [](const nlohmann::json& r) {
    return to_color_plane(app::image::read_image(r["results"][0]["output"].get<std::string>()));
  };
  const ColorPlane after_both = read(both), after_first = read(first);
  const Rect sale_line = padded(rect_from_json(c.sale.seg["ink_bbox"]).value(), 2);
  EXPECT_EQ(mean_diff(after_both, after_first, sale_line), 0.0);
  EXPECT_GT(mean_diff(after_first, c.offer.plane, padded(c.sale.boxes[0], 2)), 5.0);
  EXPECT_GT(mean_diff(after_both, c.offer.plane, padded(c.offer.boxes[1], 2)), 5.0);
}

// Two sources of one name in one batch, and a JPEG source: no file overwrites another,
// and JPEG stays JPEG.
TEST(ApplyEdits, SameStemsGetDistinctOutputs) {
  testsupport::TempDir a, b, out;
  const Card c = draw_card(kSchemes[0], "5");
  write_card(a.path() + "/x.png", c.offer.plane);
  write_card(b.path() + "/x.png", c.offer.plane);
  write_card(a.path() + "/y.jpg", c.offer.plane);
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& f : {a.path() + "/x.png", b.path() + "/x.png", a.path() + "/y.jpg"}) {
    tasks.push_back({{"file", f},
                     {"enabled", true},
                     {"brand_font", ""},
                     {"font_path", kLatinBoldFont},
                     {"ink_bbox", c.sale.seg["ink_bbox"]},
                     {"polarity", "dark"},
                     {"new", "3折"},
                     {"segments", {c.sale.seg}}});
  }
  const nlohmann::json r = apply_tasks(tasks, {}, out.path());
  ASSERT_EQ(r["results"].size(), 3u);
  // Names are given in filing order: the first source of a stem gets the plain name.
  EXPECT_EQ(r["results"][0]["output"], out.path() + "/x_改后.png");
  EXPECT_EQ(r["results"][1]["output"], out.path() + "/x_改后2.png");
  EXPECT_EQ(r["results"][2]["output"], out.path() + "/y_改后.jpg");
  const std::string jpeg = app::read_file_bytes(out.path() + "/y_改后.jpg");
  EXPECT_EQ(app::image::detect_format(jpeg), app::image::Format::kJpeg);
}

TEST(ApplyEdits, PreviewCropsTheEditedLine) {
  testsupport::TempDir work;
  const Card c = draw_card(kSchemes[0], "5");
  const std::string file = work.path() + "/p.png";
  write_card(file, c.offer.plane);
  nlohmann::json task = {{"file", file},
                         {"brand_font", ""},
                         {"font_path", kLatinBoldFont},
                         {"ink_bbox", c.sale.seg["ink_bbox"]},
                         {"polarity", "dark"},
                         {"new", "3折"},
                         {"segments", {c.sale.seg}}};
  const auto png = preview_task(task);
  ASSERT_TRUE(png);
  const auto box = rect_from_json(c.sale.seg["ink_bbox"]).value();
  const auto bytes = app::base64_decode_strict(*png);
  ASSERT_TRUE(bytes);
  const auto img = app::image::decode(*bytes);
  EXPECT_EQ(img.width, box.width() + 48);
  EXPECT_EQ(img.height, box.height() + 48);
  // A task whose ink cannot be found gives nothing.
  task["ink_bbox"] = rect_json({250, 150, 290, 165});
  task.erase("segments");
  EXPECT_FALSE(preview_task(task));
}

}  // namespace
}  // namespace batch_edit_test
