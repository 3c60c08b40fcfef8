// Edits of real-looking cards through the real server (scan, re-measure with the text,
// apply), each picture checked against the card printed with the new text: longer
// numbers beside kept characters, neighbours in other segments, two sizes on one
// baseline. Kept ink must keep every pixel, new ink must not touch it, far pixels stay.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/image/image.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/detection.h"
#include "batch_edit_routes.h"
#include "lines.h"
#include "support/server_process.h"

namespace {
namespace fs = std::filesystem;
using namespace batch_edit_test;
using app::batch_edit::rect_from_json;
using app::batch_edit::rect_json;
using nlohmann::json;

const Colour kBeige{246, 236, 214}, kRed{210, 36, 36};

// Ink runs of the column projection of a line: glyphs that merge make fewer runs.
int ink_runs(const ColorPlane& p, const Rect& r) {
  const auto grey = grey_of(p);
  const auto pa = app::text_toolkit::ink_alpha(grey, r, 0.1, app::batch_edit::Polarity::kDark);
  int runs = 0;
  bool in = false;
  for (int x = 0; x < pa.alpha.width; ++x) {
    bool ink = false;
    for (int y = 0; y < pa.alpha.height && !ink; ++y) ink = pa.alpha.at(x, y) > 0.5f;
    runs += ink && !in;
    in = ink;
  }
  return runs;
}

// Pixels of `r` inked in one plane (light ink: every channel above 200 on a darker
// ground) with no inked pixel within 1 px in the other, counted both ways: the shape of
// the text, blind to the anti-aliasing phase of a glyph moved by whole pixels.
long light_ink_mismatch(const ColorPlane& a, const ColorPlane& b, const Rect& r) {
  auto inked = [](const ColorPlane& p, int x, int y) {
    const float* v = p.px(x, y);
    return v[0] > 200 && v[1] > 200 && v[2] > 200;
  };
  auto near = [&](const ColorPlane& p, int x, int y) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (inked(p, x + dx, y + dy)) return true;
    return false;
  };
  long n = 0;
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x)
      n += (inked(a, x, y) && !near(b, x, y)) + (inked(b, x, y) && !near(a, x, y));
  return n;
}

// `t` set glyph by glyph as the shop capsules print prices: white Noto Sans CJK Bold 40 px
// from x = 70 on the baseline 98, 2 px apart; the glyphs' ink boxes.
std::vector<Rect> set_capsule_text(ColorPlane& p, const char* t) {
  std::vector<Rect> boxes;
  int x = 70;
  for (char32_t ch : app::utf8_to_u32(t)) {
    boxes.push_back(draw_glyph(p, app::u32_to_utf8(std::u32string(1, ch)), kCjkBoldFont, 40,
                               {255, 255, 255}, x, 98));
    x = boxes.back().x1 + 2;
  }
  return boxes;
}

class ComposeRoutes : public BatchEditRouteTest {
 protected:
  void SetUp() override {
    start_provider();
    // The fonts a Debian desktop has beside the CJK faces: the matcher must still find the
    // printed face and weight among them.
    for (const char* f : {"/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
                          "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                          "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                          "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
                          "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf"}) {
      if (fs::exists(f))
        fs::create_symlink(f, fonts_.path() + "/" + fs::path(f).filename().string());
    }
    app::atomic_write_text(models_, "[]");
    start_server();
  }
  std::pair<int, json> post(const std::string& route, const json& body) {
    const auto r = server_->request("POST", route, body.dump());
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  // The scanned block holding `line`, measured again with `text`.
  json measured(const std::string& file, const Rect& line, const std::string& text) {
    const auto [s, scan] = post("/api/batch-edit/scan", {{"files", {file}}});
    EXPECT_EQ(s, 200) << scan.dump();
    for (const auto& t : scan["tasks"]) {
      const auto b = rect_from_json(t["bbox"]);
      if (!b || b->x0 > line.x0 + 4 || b->x1 < line.x1 - 4 || b->y0 > line.y0 + 4 ||
          b->y1 < line.y1 - 4)
        continue;
      const auto [s2, m] = post("/api/batch-edit/reanalyze", {{"task", t}, {"text", text}});
      EXPECT_EQ(s2, 200) << m.dump();
      return m["task"];
    }
    ADD_FAILURE() << "no block holds the line: " << scan.dump(1);
    return json();
  }
  // A block given as a text-line detector finds `line` (2 px around its ink), measured
  // with `text`.
  json reanalyzed(const std::string& file, const Rect& line, const std::string& text) {
    const json found = {{"id", "t1"}, {"file", file}, {"bbox", rect_json(padded(line, 2))}};
    const auto [s, m] = post("/api/batch-edit/reanalyze", {{"task", found}, {"text", text}});
    EXPECT_EQ(s, 200) << m.dump();
    return m["task"];
  }
  // The task applied with brand fonts off; the edited plane and the answer.
  std::pair<ColorPlane, json> apply(json task, const std::string& original,
                                    const std::string& next) {
    task["original"] = original;
    task["new"] = next;
    task["enabled"] = true;
    task["brand_font"] = "";
    if (task.value("font_path", "").empty()) task["font_path"] = task["fonts"][0]["path"];
    const auto [s, r] =
        post("/api/batch-edit/apply", {{"tasks", {task}}, {"output_dir", work_.path() + "/out"}});
    EXPECT_EQ(s, 200) << r.dump();
    const std::string out = r["results"][0].value("output", "");
    if (out.empty()) return {ColorPlane{}, r};
    return {app::text_toolkit::to_color_plane(app::image::read_image(out)), r};
  }
};

// 「限时特惠 ¥99」 and 「特惠 99元」 in Noto Sans CJK Bold 56 px, red on beige: a longer
// price keeps its gap to ¥ and to 惠, 元 moves over instead of being drawn over.
TEST_F(ComposeRoutes, LongerNumberKeepsItsNeighboursApart) {
  struct Case {
    const char* before;
    const char* after;
    const char* kept_left;  // characters before the number, kept as printed
  } cases[] = {
      {"限时特惠 ¥99", "限时特惠 ¥129", "限时特惠¥"},
      {"特惠 99元", "特惠 129元", "特惠"},
      {"限时特惠 ¥99", "限时特惠 ¥88", "限时特惠¥"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = work_.path() + "/card" + std::to_string(++n) + ".png";
    ColorPlane plane = card(560, 180, kBeige), truth = plane;
    const Rect line = draw_text(plane, c.before, kCjkBoldFont, 56, kRed, 30, 60);
    const Rect truth_line = draw_text(truth, c.after, kCjkBoldFont, 56, kRed, 30, 60);
    write_card(file, plane);
    const ColorPlane printed = app::text_toolkit::to_color_plane(app::image::read_image(file));
    const json task = measured(file, line, c.before);
    ASSERT_TRUE(task.is_object());
    const auto [after, r] = apply(task, c.before, c.after);
    ASSERT_FALSE(after.empty()) << r.dump(1);
    dump(std::string("longer") + std::to_string(n), {&printed, &after, &truth});
    const json& o = r["results"][0]["tasks"][0];
    EXPECT_EQ(o["outcome"], "changed") << c.after << o.dump();
    EXPECT_FALSE(o["review"].is_array() &&
                 std::find(o["review"].begin(), o["review"].end(), "新字和旁边保留的字挨上了") !=
                     o["review"].end())
        << c.after << o.dump();
    // The kept characters keep every pixel of their ink.
    const auto glyphs = task["glyphs"];
    const std::u32string kept = app::utf8_to_u32(c.kept_left);
    for (size_t i = 0; i < kept.size(); ++i) {
      const auto box = rect_from_json(glyphs[i][1]);
      ASSERT_TRUE(box);
      EXPECT_EQ(changed_ink(printed, after, *box), 0) << c.after << " glyph " << i;
    }
    // No two glyphs merge, the new line is closer to the truth, nothing far changed.
    const Rect both = app::text_toolkit::hull(padded(line, 4), padded(truth_line, 4));
    EXPECT_EQ(ink_runs(after, both), ink_runs(truth, both)) << c.after;
    EXPECT_LT(tolerant_diff(after, truth, both), tolerant_diff(printed, truth, both) / 2)
        << c.after;
    EXPECT_EQ(changed_outside(printed, after, padded(both, 8)), 0) << c.after;
  }
}

}  // namespace

namespace {

// 「全场5折」 with 「5折」 larger and lower than 「全场」 (two segments) and 「5」 2 px from
// 「场」: erasing 「5」 leaves every ink pixel of 「场」 as printed.
TEST_F(ComposeRoutes, NeighbourInAnotherSegmentKeepsItsInk) {
  const std::string file = work_.path() + "/sale.png";
  ColorPlane ground = card(420, 140, kBeige);
  ColorPlane plane = ground;
  const Rect quan = draw_glyph(plane, "全", kCjkBoldFont, 40, kRed, 30, 80);
  const Rect chang = draw_glyph(plane, "场", kCjkBoldFont, 40, kRed, quan.x1 + 3, 80);
  const auto five_ink = app::text_toolkit::render_text_alpha("5", kCjkBoldFont, 60, 4);
  ASSERT_TRUE(five_ink);
  // The ink box of a glyph starts at its left bearing: place 「5」's ink 2 px after 「场」.
  ColorPlane probe = ground;
  const Rect at0 = draw_glyph(probe, "5", kCjkBoldFont, 60, kRed, 100, 86);
  const int five_x = 100 + (chang.x1 + 2 - at0.x0);
  const Rect five = draw_glyph(plane, "5", kCjkBoldFont, 60, kRed, five_x, 86);
  draw_glyph(plane, "折", kCjkBoldFont, 60, kRed, five.x1 + 4, 86);
  ASSERT_EQ(five.x0 - chang.x1, 2);
  write_card(file, plane);
  const ColorPlane printed = app::text_toolkit::to_color_plane(app::image::read_image(file));
  const json task = measured(file, hull(quan, five), "全场5折");
  ASSERT_TRUE(task.is_object());
  ASSERT_EQ(task["segments"].size(), 2u) << task.dump(1);
  const auto [after, r] = apply(task, "全场5折", "全场3折");
  ASSERT_FALSE(after.empty()) << r.dump(1);
  dump("neighbour", {&printed, &after});
  EXPECT_EQ(r["results"][0]["tasks"][0]["outcome"], "changed");
  EXPECT_EQ(changed_ink(printed, after, chang), 0);
  EXPECT_EQ(changed_ink(printed, after, quan), 0);
  EXPECT_GT(mean_diff(printed, after, five), 5.0);
}

}  // namespace

namespace {

struct Run {
  std::string text;
  double size;
};

// Runs set glyph by glyph on one baseline (ink bottoms on `bottom`, 「/」 a little lower
// as the face draws it), each glyph after the last one's ink plus a gap of 6 % of its
// size; the ink box of each glyph.
std::vector<Rect> set_runs(ColorPlane& p, const std::vector<Run>& runs, int x, int bottom) {
  std::vector<Rect> boxes;
  for (const Run& r : runs) {
    for (char32_t ch : app::utf8_to_u32(r.text)) {
      const std::string one = app::u32_to_utf8(std::u32string(1, ch));
      const Rect b = draw_glyph(p, one, kCjkBoldFont, r.size, kRed, x, bottom);
      boxes.push_back(b);
      x = b.x1 + int(r.size * 0.06);
    }
  }
  return boxes;
}

// 「12期免息」 at 56 px beside 「低至49.45元/天」 at 36 px on the same baseline: two
// segments, each edited at its own size; 「元/天」 and everything around stay as printed.
TEST_F(ComposeRoutes, TwoSizesOnOneBaselineAreTwoSegments) {
  const std::string file = work_.path() + "/plan.png";
  ColorPlane plane = card(640, 160, kBeige), truth = plane;
  const auto boxes = set_runs(plane, {{"12期免息", 56}, {"低至49.45元/天", 36}}, 30, 100);
  // The truth of the small run, set where it was printed (「24」 is wider than 「12」, so
  // the big run may grow to the left; it is checked for merged glyphs instead).
  const auto truth_boxes = set_runs(truth, {{"低至38.23元/天", 36}}, boxes[5].x0, 100);
  write_card(file, plane);
  const ColorPlane printed = app::text_toolkit::to_color_plane(app::image::read_image(file));
  Rect line = boxes.front();
  for (const Rect& b : boxes) line = hull(line, b);
  const json task = measured(file, line, "12期免息低至49.45元/天");
  ASSERT_TRUE(task.is_object());
  ASSERT_EQ(task["segments"].size(), 2u) << task.dump(1);
  EXPECT_EQ(task["segments"][0]["text"], "12期免息");
  EXPECT_EQ(task["segments"][1]["text"], "低至49.45元/天");
  const auto [after, r] = apply(task, "12期免息低至49.45元/天", "24期免息低至38.23元/天");
  ASSERT_FALSE(after.empty()) << r.dump(1);
  dump("two-sizes", {&printed, &after, &truth});
  EXPECT_EQ(r["results"][0]["tasks"][0]["outcome"], "changed") << r.dump(1);
  for (size_t i : {2, 3, 4, 5, 6, 12, 13, 14})  // 期免息低至 元/天
    EXPECT_EQ(changed_ink(printed, after, boxes[i]), 0) << "glyph " << i;
  EXPECT_EQ(changed_outside(printed, after, padded(line, 12)), 0);
  const Rect small{boxes[5].x0, line.y0, line.x1, line.y1};
  EXPECT_LT(tolerant_diff(after, truth, padded(small, 2)),
            tolerant_diff(printed, truth, padded(small, 2)) / 2);
  // Nothing merged: 「24」 makes as many ink runs as 「12」, 「38.23」 as 「49.45」.
  const Rect big = padded(hull(boxes[0], boxes[4]), 6);
  EXPECT_EQ(ink_runs(after, big), ink_runs(printed, big));
  EXPECT_EQ(ink_runs(after, padded(small, 2)), ink_runs(truth, padded(small, 2)));
  for (const auto& o : r["results"][0]["tasks"][0]["review"])
    EXPECT_NE(o, "新字和旁边保留的字挨上了");
}

}  // namespace

namespace {

// One layout in dark ink and in red: a task measured on the dark representative and
// spread over the red variant draws the variant's new 「3」 in red, not in the
// representative's ink.
TEST_F(ComposeRoutes, ColourVariantGetsItsOwnInk) {
  const Colour dark{40, 30, 30};
  ColorPlane rep = card(420, 160, kBeige), variant = rep, truth = rep;
  const Rect line = draw_text(rep, "全场5折起", kCjkBoldFont, 48, dark, 40, 50);
  draw_text(variant, "全场5折起", kCjkBoldFont, 48, kRed, 40, 50);
  draw_text(truth, "全场3折起", kCjkBoldFont, 48, kRed, 40, 50);
  const std::string a = work_.path() + "/dark.png", b = work_.path() + "/red.png";
  write_card(a, rep);
  write_card(b, variant);
  const ColorPlane printed = app::text_toolkit::to_color_plane(app::image::read_image(b));
  const auto [s, scan] = post("/api/batch-edit/scan", {{"files", {a, b}}, {"grouped", true}});
  ASSERT_EQ(s, 200) << scan.dump();
  ASSERT_EQ(scan["groups"].size(), 1u) << scan.dump(1);
  ASSERT_EQ(scan["tasks"].size(), 1u) << scan.dump(1);
  ASSERT_EQ(scan["tasks"][0]["applies_to"], json::array({b}));
  const auto [s2, m] =
      post("/api/batch-edit/reanalyze", {{"task", scan["tasks"][0]}, {"text", "全场5折起"}});
  ASSERT_EQ(s2, 200) << m.dump();
  json task = m["task"];
  task["original"] = "全场5折起";
  task["new"] = "全场3折起";
  task["enabled"] = true;
  task["brand_font"] = "";
  task["font_path"] = task["fonts"][0]["path"];
  const auto [s3, r] =
      post("/api/batch-edit/apply", {{"tasks", {task}}, {"output_dir", work_.path() + "/out"}});
  ASSERT_EQ(s3, 200) << r.dump();
  ASSERT_EQ(r["results"].size(), 2u) << r.dump(1);
  ASSERT_EQ(r["results"][1]["file"], b);
  const ColorPlane after =
      app::text_toolkit::to_color_plane(app::image::read_image(r["results"][1]["output"]));
  dump("variant", {&printed, &after, &truth});
  EXPECT_EQ(r["results"][1]["tasks"][0]["outcome"], "changed");
  EXPECT_LT(tolerant_diff(after, truth, padded(line, 4)),
            tolerant_diff(printed, truth, padded(line, 4)) / 2);
  // The new digit's ink: the pixels far from the ground inside the old 「5」's column.
  const auto boxes = task["glyphs"];
  const Rect five = *rect_from_json(boxes[2][1]);
  double r_sum = 0, g_sum = 0;
  int n = 0;
  for (int y = five.y0; y < five.y1; ++y)
    for (int x = five.x0; x < five.x1; ++x) {
      const float* p = after.px(x, y);
      if (std::abs(p[0] - kBeige[0]) + std::abs(p[1] - kBeige[1]) + std::abs(p[2] - kBeige[2]) <
          240)
        continue;
      r_sum += p[0], g_sum += p[1], ++n;
    }
  ASSERT_GT(n, 50);
  EXPECT_GT(r_sum / n, 150) << "mean ink " << r_sum / n << "," << g_sum / n;
  EXPECT_LT(g_sum / n, 90);
}

}  // namespace

namespace {

// Stroke thickness of a glyph's ink (2 × area / perimeter) and its ink height.
std::pair<double, int> stroke_and_height(const ColorPlane& p, const Rect& box) {
  const auto grey = grey_of(p);
  const auto pa = app::text_toolkit::ink_alpha(grey, box, 0.1, app::batch_edit::Polarity::kDark);
  long area = 0, edge = 0;
  int top = pa.alpha.height, bottom = -1;
  auto ink = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < pa.alpha.width && y < pa.alpha.height &&
           pa.alpha.at(x, y) > 0.5f;
  };
  for (int y = 0; y < pa.alpha.height; ++y)
    for (int x = 0; x < pa.alpha.width; ++x) {
      if (!ink(x, y)) continue;
      ++area;
      top = std::min(top, y), bottom = std::max(bottom, y);
      if (!ink(x - 1, y) || !ink(x + 1, y) || !ink(x, y - 1) || !ink(x, y + 1)) ++edge;
    }
  return {edge ? 2.0 * area / edge : 0.0, bottom - top + 1};
}

// The new digit is drawn in the printed weight and at the printed height (±1 px), in
// Bold and in Regular cards alike.
TEST_F(ComposeRoutes, NewDigitTakesThePrintedWeightAndSize) {
  struct Case {
    std::string font;
    double size;
  } cases[] = {{kCjkBoldFont, 56}, {kCjkFont, 56}, {kCjkBoldFont, 24}, {kCjkFont, 40}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = work_.path() + "/w" + std::to_string(++n) + ".png";
    ColorPlane plane = card(460, 170, kBeige), truth = plane;
    const Rect line = draw_text(plane, "全场5折", c.font, c.size, kRed, 30, 50);
    draw_text(truth, "全场3折", c.font, c.size, kRed, 30, 50);
    write_card(file, plane);
    const json task = measured(file, line, "全场5折");
    ASSERT_TRUE(task.is_object());
    const auto [after, r] = apply(task, "全场5折", "全场3折");
    ASSERT_FALSE(after.empty()) << r.dump(1);
    dump("weight" + std::to_string(n), {&plane, &after, &truth});
    const Rect digit = padded(*rect_from_json(task["glyphs"][2][1]), 3);
    const auto [ws, wh] = stroke_and_height(truth, digit);
    const auto [gs, gh] = stroke_and_height(after, digit);
    EXPECT_NEAR(gs, ws, 0.15 * ws) << c.font << " " << c.size << " " << r.dump();
    EXPECT_NEAR(gh, wh, 1) << c.font << " " << c.size;
  }
}

}  // namespace
namespace {

// A block that merged eight lines over a grainy photo-like ground, measured with the
// text of one of them: the answer comes at once (the font match is bounded to one line)
// and says what to do instead of guessing a font for the whole block.
TEST_F(ComposeRoutes, RemeasuringAHugeMergedBlockIsBoundedAndSaysWhy) {
  const std::string file = work_.path() + "/huge.png";
  ColorPlane plane = card(760, 700, kBeige);
  for (int y = 0; y < plane.height; ++y) {
    for (int x = 0; x < plane.width; ++x) {
      unsigned h = unsigned(x) * 2654435761u ^ unsigned(y) * 40503u;
      h ^= h >> 13, h *= 2246822519u, h ^= h >> 16;
      for (int c = 0; c < 3; ++c) plane.px(x, y)[c] += float(h % 121) - 60;
    }
  }
  const char* lines[] = {"夏季新品上市限时抢购", "全场5折起包邮到家", "低至49.45元/天",
                         "12期免息分期付款",     "满299减50元",       "会员专享价格",
                         "新品首发抢先购",       "品质保证售后无忧"};
  for (int k = 0; k < 8; ++k)
    draw_text(plane, lines[k], kCjkBoldFont, 40 + (k % 3) * 6, kRed, 30, 30 + k * 80);
  write_card(file, plane);
  const json task = {{"id", "t1"},
                     {"file", file},
                     {"bbox", {20, 20, 740, 680}},
                     {"ink_bbox", {20, 20, 740, 680}},
                     {"polarity", "dark"}};
  const auto [s, m] =
      post("/api/batch-edit/reanalyze", {{"task", task}, {"text", "低至49.45元/天"}});
  ASSERT_EQ(s, 200) << m.dump();
  EXPECT_EQ(m["task"]["note"], "未识别字体：这个框里不止一行字，请把框缩小到要改的那一行");
  EXPECT_EQ(m["task"]["fonts"], json::array());
}

}  // namespace

namespace {

// 「低至49.45元/天」 in white on an orange capsule: a price edited inside it keeps its digits
// apart and its point on the baseline (the digits are composed at their own height from
// glyphs harvested at the line's), and 「低至」, 「元/天」 and the capsule stay as printed.
// The line is given as a text-line detector finds it; the block of the whole capsule (as
// the classical detector finds it) must never wreck the capsule.
TEST_F(ComposeRoutes, PriceInACapsuleKeepsItsDigitsApart) {
  const Colour orange{236, 104, 36};
  const char* const text = "低至49.45元/天";
  int n = 0;
  for (const char* next : {"低至45.49元/天", "低至38.23元/天"}) {
    const std::string file = work_.path() + "/cap" + std::to_string(++n) + ".png";
    ColorPlane plane = card(520, 160, kBeige);
    fill_rect(plane, {37, 43, 437, 117}, orange, 37);
    ColorPlane truth = plane;
    const std::vector<Rect> boxes = set_capsule_text(plane, text);
    set_capsule_text(truth, next);
    write_card(file, plane);
    const ColorPlane printed = app::text_toolkit::to_color_plane(app::image::read_image(file));
    Rect line = boxes.front();
    for (const Rect& b : boxes) line = hull(line, b);

    const auto [after, r] = apply(reanalyzed(file, line, text), text, next);
    ASSERT_FALSE(after.empty()) << r.dump(1);
    dump("capsule" + std::to_string(n), {&printed, &after, &truth});
    EXPECT_EQ(r["results"][0]["tasks"][0]["outcome"], "changed") << r.dump(1);
    for (size_t i : {0, 1, 7, 8, 9})  // 低至 元/天
      EXPECT_EQ(changed_ink(printed, after, boxes[i], app::batch_edit::Polarity::kLight), 0)
          << next << " glyph " << i;
    EXPECT_EQ(changed_outside(printed, after, padded(line, 6)), 0) << next;
    const Rect digits = padded(hull(boxes[2], boxes[6]), 3);
    EXPECT_LT(light_ink_mismatch(after, truth, digits),
              light_ink_mismatch(printed, truth, digits) / 4)
        << next;

    // The whole capsule as one block: edited well, or left as printed with the reason.
    const json block = measured(file, line, text);
    ASSERT_TRUE(block.is_object());
    const auto [after2, r2] = apply(block, text, next);
    ASSERT_FALSE(after2.empty()) << r2.dump(1);
    const json& o = r2["results"][0]["tasks"][0];
    if (o["outcome"] == "changed") {
      EXPECT_EQ(changed_outside(printed, after2, padded(line, 6)), 0) << o.dump();
      EXPECT_LT(light_ink_mismatch(after2, truth, digits),
                light_ink_mismatch(printed, truth, digits) / 4);
    } else {
      EXPECT_EQ(changed_outside(printed, after2, Rect{0, 0, 0, 0}), 0) << o.dump();
      EXPECT_FALSE(o["reason"].get<std::string>().empty());
    }
  }
}

}  // namespace

namespace {

// The offline demo's card: 「¥99」 at 110 px under a title, changed to 「¥129」 by one
// sentence. The new 「1」 keeps its distance from 「¥」 and the title is untouched.
TEST_F(ComposeRoutes, DemoPriceCardThroughTheInstruction) {
  app::atomic_write_text(models_, json::array({model("locator")}).dump());
  const std::string file = work_.path() + "/price-card.png";
  ColorPlane plane = card(640, 420, {250, 243, 230}), truth = plane;
  const Rect title = draw_text(plane, "限时特惠", kCjkBoldFont, 60, {120, 40, 20}, 48, 56);
  draw_text(truth, "限时特惠", kCjkBoldFont, 60, {120, 40, 20}, 48, 56);
  const Rect price = draw_text(plane, "¥99", kCjkBoldFont, 110, {214, 30, 40}, 48, 250);
  const Rect truth_price = draw_text(truth, "¥129", kCjkBoldFont, 110, {214, 30, 40}, 48, 250);
  write_card(file, plane);
  const ColorPlane printed = app::text_toolkit::to_color_plane(app::image::read_image(file));
  const auto blocks = app::text_toolkit::detect_text_blocks(grey_of(printed));
  int no = 0;
  for (size_t k = 0; k < blocks.size(); ++k)
    if (blocks[k].bbox.y0 <= price.y0 && blocks[k].bbox.y1 >= price.y1) no = int(k) + 1;
  ASSERT_GT(no, 0);
  script("replies",
         json::array({json::array({{{"i", no}, {"original", "¥99"}, {"new", "¥129"}}}).dump()}));
  const auto [s, r] = post("/api/batch-edit/instruction", {{"files", {file}},
                                                           {"instruction", "把¥99改成¥129"},
                                                           {"model", "locator"},
                                                           {"output_dir", work_.path() + "/out"}});
  ASSERT_EQ(s, 200) << r.dump();
  ASSERT_EQ(r["outputs"].size(), 1u) << r.dump(1);
  const ColorPlane after =
      app::text_toolkit::to_color_plane(app::image::read_image(r["outputs"][0]["output"]));
  dump("demo", {&printed, &after, &truth});
  const json& change = r["images"][0]["changes"][0];
  EXPECT_EQ(change["outcome"], "changed") << change.dump();
  // The written price reads back as asked (¥ and ￥ are one sign).
  EXPECT_EQ(change["read_back"]["same"], true) << change.dump();
  EXPECT_EQ(r["read_back"]["checked"], 1) << r.dump();
  EXPECT_EQ(changed_outside(printed, after, padded(hull(price, truth_price), 12)), 0);
  EXPECT_EQ(changed_ink(printed, after, title), 0);
  const Rect both = padded(hull(price, truth_price), 4);
  EXPECT_EQ(ink_runs(after, both), ink_runs(truth, both));
  EXPECT_LT(tolerant_diff(after, truth, both), tolerant_diff(printed, truth, both) / 2);
  // 「¥」 keeps its pixels.
  const auto yen = app::text_toolkit::render_text_alpha("¥", kCjkBoldFont, 110);
  ASSERT_TRUE(yen);
  const Rect yen_box{price.x0, price.y1 - yen->height, price.x0 + yen->width, price.y1};
  EXPECT_EQ(changed_ink(printed, after, yen_box), 0);
}

}  // namespace

namespace {

// Every written line is read back on the local reader. An edit drawn where the task's
// boxes say, but over the wrong character (a stale task: the boxes of 「场」 and 「5」
// swapped), is written and must be doubted with what it reads; the right edit passes.
// Without the reader the answer says so once and doubts nothing on its behalf.
TEST_F(ComposeRoutes, WrittenLineIsReadBack) {
  const std::string file = work_.path() + "/sale.png";
  ColorPlane plane = card(480, 140, kBeige);
  const Rect line = draw_text(plane, "全场5折", kCjkBoldFont, 56, kRed, 40, 40);
  write_card(file, plane);
  const json task = measured(file, line, "全场5折");
  ASSERT_TRUE(task.is_object());
  ASSERT_EQ(task["segments"].size(), 1u) << task.dump(1);
  json stale = task;
  for (json* glyphs : {&stale["glyphs"], &stale["segments"][0]["glyphs"]}) {
    ASSERT_EQ(glyphs->size(), 4u) << task.dump(1);
    std::swap((*glyphs)[1][1], (*glyphs)[2][1]);
  }
  const std::string doubt = "读回的文字与要求不符：读到「";
  auto doubted = [&](const json& o) {
    for (const auto& why : o["review"])
      if (why.get<std::string>().rfind(doubt, 0) == 0) return true;
    return false;
  };
  {
    const auto [after, r] = apply(task, "全场5折", "全场8折");
    ASSERT_FALSE(after.empty()) << r.dump(1);
    const json& o = r["results"][0]["tasks"][0];
    EXPECT_EQ(o["outcome"], "changed") << o.dump();
    EXPECT_EQ(o["read_back"]["same"], true) << o.dump();
    EXPECT_EQ(o["read_back"]["text"], "全场8折") << o.dump();
    EXPECT_FALSE(doubted(o)) << o.dump();
    EXPECT_EQ(r["read_back"], json({{"checked", 1}, {"differing", 0}, {"note", ""}}));
  }
  {
    const auto [after, r] = apply(stale, "全场5折", "全场8折");
    ASSERT_FALSE(after.empty()) << r.dump(1);
    const json& o = r["results"][0]["tasks"][0];
    EXPECT_EQ(o["outcome"], "changed") << o.dump();
    EXPECT_EQ(o["read_back"]["same"], false) << o.dump();
    ASSERT_TRUE(doubted(o)) << o.dump();
    ASSERT_EQ(r["needs_review"].size(), 1u) << r.dump(1);
    const auto reasons = r["needs_review"][0]["reasons"];
    const std::string said =
        "读回的文字与要求不符：读到「" + o["read_back"]["text"].get<std::string>() + "」";
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), said), reasons.end()) << r.dump(1);
    EXPECT_EQ(r["needs_review"][0]["sheet_row"], 1);  // framed in red on the sheet
    EXPECT_EQ(r["read_back"]["differing"], 1);
  }
  // A server without the reader's files.
  testsupport::TempDir no_models;
  server_ = std::make_unique<testsupport::ServerProcess>(
      testsupport::ServerProcess::Options{.env = {{"ZELVOR_FONT_DIRS", fonts_.path()},
                                                  {"OMBRIX_MODELS_FILE", models_},
                                                  {"ZELVOR_CA_BUNDLE", certs_.ca_pem},
                                                  {"ZELVOR_TEXT_MODEL_DIR", no_models.path()}}});
  const auto [after, r] = apply(stale, "全场5折", "全场8折");
  ASSERT_FALSE(after.empty()) << r.dump(1);
  const json& o = r["results"][0]["tasks"][0];
  EXPECT_FALSE(o.contains("read_back")) << o.dump();
  EXPECT_FALSE(doubted(o)) << o.dump();
  EXPECT_EQ(r["read_back"], json({{"checked", 0},
                                  {"differing", 0},
                                  {"note", "本机没有文字识别模型，改后的文字没有读回核对"}}));
}

}  // namespace

namespace {

// Column runs of light ink (every channel above 200) in `r`: glyphs that touch make fewer.
int light_runs(const ColorPlane& p, const Rect& r) {
  int runs = 0;
  bool in = false;
  for (int x = r.x0; x < r.x1; ++x) {
    bool ink = false;
    for (int y = r.y0; y < r.y1 && !ink; ++y) {
      const float* v = p.px(x, y);
      ink = v[0] > 200 && v[1] > 200 && v[2] > 200;
    }
    runs += ink && !in;
    in = ink;
  }
  return runs;
}

// 「低至49.45元/天」 in a capsule with room, the price made longer in the brand's faces (a
// brand mapping of Debian's DejaVu Sans, bold and book): the new digits come out apart
// from each other and from 「元」, the line reads back as asked, and the capsule keeps
// everything before the price as printed.
TEST_F(ComposeRoutes, LongerPriceInBrandFacesKeepsItsDigitsApart) {
  const Colour orange{236, 104, 36};
  const char* const text = "低至49.45元/天";
  const json brand = {{"latin",
                       {{{"path", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
                         {"weight", 700},
                         {"family", "DejaVu Sans"},
                         {"name", "DejaVu Sans Bold"}},
                        {{"path", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
                         {"weight", 400},
                         {"family", "DejaVu Sans"},
                         {"name", "DejaVu Sans"}}}}};
  int n = 0;
  for (const char* next : {"低至138.23元/天", "低至1388.23元/天"}) {
    const std::string file = work_.path() + "/brand" + std::to_string(++n) + ".png";
    ColorPlane plane = card(680, 160, kBeige);
    const Rect capsule{37, 43, 640, 117};
    fill_rect(plane, capsule, orange, 37);
    const std::vector<Rect> boxes = set_capsule_text(plane, text);
    write_card(file, plane);
    const ColorPlane printed = app::text_toolkit::to_color_plane(app::image::read_image(file));
    Rect line = boxes.front();
    for (const Rect& b : boxes) line = hull(line, b);
    json task = reanalyzed(file, line, text);
    ASSERT_TRUE(task.is_object());
    task["original"] = text;
    task["new"] = next;
    task["enabled"] = true;
    task["brand_font"] = brand;
    if (task.value("font_path", "").empty()) task["font_path"] = task["fonts"][0]["path"];
    const auto [s2, r] =
        post("/api/batch-edit/apply", {{"tasks", {task}}, {"output_dir", work_.path() + "/out"}});
    ASSERT_EQ(s2, 200) << r.dump();
    const json& o = r["results"][0]["tasks"][0];
    ASSERT_EQ(o["outcome"], "changed") << o.dump(1);
    const ColorPlane after =
        app::text_toolkit::to_color_plane(app::image::read_image(r["results"][0]["output"]));
    dump("brand" + std::to_string(n), {&printed, &after});
    EXPECT_EQ(o["read_back"]["same"], true) << o.dump();
    for (size_t i : {0, 1})  // 低至
      EXPECT_EQ(changed_ink(printed, after, boxes[i], app::batch_edit::Polarity::kLight), 0)
          << next << " glyph " << i;
    EXPECT_EQ(changed_outside(printed, after, capsule), 0) << next;
    // Every glyph of the new line its own run of ink: the digits (the point included)
    // and 元/天 after them, 低 and 至 before them as printed.
    const Rect rest{boxes[2].x0 - 1, line.y0 - 4, capsule.x1 - 40, line.y1 + 4};
    const int printed_rest = light_runs(printed, {boxes[2].x0 - 1, rest.y0, line.x1 + 1, rest.y1});
    const int more = int(app::utf8_to_u32(next).size() - app::utf8_to_u32(text).size());
    EXPECT_EQ(light_runs(after, rest), printed_rest + more) << next << " " << o.dump();
  }
}

}  // namespace

namespace {

// A price replaced whole inside a tight capsule: the erased hole reaches the capsule's
// ends, where the ground used to be sampled from the card around it (「199.00」 on a dark
// capsule came back on a light patch, 「会员专享」 on a yellow one on the card's pale green).
// The capsule keeps its own colour around the new text; nothing outside it changes.
TEST_F(ComposeRoutes, TextReplacedWholeKeepsItsCapsuleColour) {
  struct Case {
    const char* before;
    const char* after;
    std::string font;
    Colour card, capsule, ink;
  } cases[] = {
      {"199.00",
       "701.72",
       "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
       {215, 240, 240},
       {30, 30, 30},
       {255, 255, 255}},
      {"会员专享", "新人专享", kCjkFont, {225, 240, 230}, {250, 200, 30}, {20, 20, 20}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = work_.path() + "/tight" + std::to_string(++n) + ".png";
    ColorPlane probe = card(420, 160, c.card);
    const Rect at = draw_text(probe, c.before, c.font, 30, c.ink, 60, 60);
    // Padding as the tight capsules of shop images: 17 px at the ends, 6 px above and below.
    const Rect capsule{at.x0 - 17, at.y0 - 6, at.x1 + 17, at.y1 + 6};
    ColorPlane plane = card(420, 160, c.card);
    fill_rect(plane, capsule, c.capsule, capsule.height() / 2.0);
    const Rect line = draw_text(plane, c.before, c.font, 30, c.ink, 60, 60);
    write_card(file, plane);
    const ColorPlane printed = app::text_toolkit::to_color_plane(app::image::read_image(file));
    const json task = measured(file, line, c.before);
    ASSERT_TRUE(task.is_object());
    const auto [after, r] = apply(task, c.before, c.after);
    ASSERT_FALSE(after.empty()) << r.dump(1);
    dump("tight" + std::to_string(n), {&printed, &after});
    ASSERT_EQ(r["results"][0]["tasks"][0]["outcome"], "changed") << r.dump(1);
    EXPECT_EQ(changed_outside(printed, after, capsule), 0) << c.after;
    // The capsule's ground in the bands above and below the text, over its whole width.
    long off = 0, seen = 0;
    for (int y = capsule.y0 + 1; y < capsule.y1 - 1; ++y) {
      if (y >= line.y0 - 2 && y < line.y1 + 2) continue;
      for (int x = line.x0; x < line.x1; ++x, ++seen) {
        const float* p = after.px(x, y);
        const float d = std::max({std::abs(p[0] - c.capsule[0]), std::abs(p[1] - c.capsule[1]),
                                  std::abs(p[2] - c.capsule[2])});
        off += d > 30;
      }
    }
    ASSERT_GT(seen, 0);
    EXPECT_EQ(off, 0) << c.after << ": " << off << " of " << seen << " ground pixels off";
  }
}

}  // namespace

namespace {

// Boxes of the 4-connected pieces of dark ink (grey below 128) in `r`, with their areas.
std::vector<std::pair<Rect, long>> dark_pieces(const ColorPlane& p, const Rect& r) {
  auto dark = [&](int x, int y) {
    const float* v = p.px(x, y);
    return 0.299f * v[0] + 0.587f * v[1] + 0.114f * v[2] < 128;
  };
  std::vector<char> seen(size_t(r.width()) * r.height(), 0);
  std::vector<std::pair<Rect, long>> out;
  for (int y0 = r.y0; y0 < r.y1; ++y0)
    for (int x0 = r.x0; x0 < r.x1; ++x0) {
      if (seen[size_t(y0 - r.y0) * r.width() + (x0 - r.x0)] || !dark(x0, y0)) continue;
      Rect box{x0, y0, x0 + 1, y0 + 1};
      long area = 0;
      std::vector<std::pair<int, int>> todo{{x0, y0}};
      seen[size_t(y0 - r.y0) * r.width() + (x0 - r.x0)] = 1;
      while (!todo.empty()) {
        const auto [x, y] = todo.back();
        todo.pop_back();
        ++area;
        box = hull(box, {x, y, x + 1, y + 1});
        for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
          const int nx = x + dx, ny = y + dy;
          if (nx < r.x0 || ny < r.y0 || nx >= r.x1 || ny >= r.y1) continue;
          char& s = seen[size_t(ny - r.y0) * r.width() + (nx - r.x0)];
          if (s || !dark(nx, ny)) continue;
          s = 1;
          todo.push_back({nx, ny});
        }
      }
      out.push_back({box, area});
    }
  return out;
}

// 「¥1299」 → 「¥1299.9」: the point the glyphs of the line lack is drawn in the line's face
// at the digits' size and set on their baseline (it came out as a disc as tall as the
// digits, then as a small point at the top of 「¥」), and the line reads back as asked.
TEST_F(ComposeRoutes, DrawnPointSitsOnTheBaseline) {
  const std::string file = work_.path() + "/point.png";
  ColorPlane plane = card(520, 160, kBeige);
  const Rect line = draw_text(plane, "¥1299", kCjkBoldFont, 56, {40, 30, 20}, 30, 50);
  write_card(file, plane);
  const json task = measured(file, line, "¥1299");
  ASSERT_TRUE(task.is_object());
  const auto [after, r] = apply(task, "¥1299", "¥1299.9");
  ASSERT_FALSE(after.empty()) << r.dump(1);
  dump("point", {&after});
  const json& o = r["results"][0]["tasks"][0];
  ASSERT_EQ(o["outcome"], "changed") << o.dump();
  EXPECT_EQ(o["read_back"]["same"], true) << o.dump();
  // The point: the smallest piece of ink right of the old digits' start (the digits touch
  // each other in this face, the point may touch a 9).
  const auto pieces = dark_pieces(after, {line.x0, line.y0 - 12, after.width, line.y1 + 12});
  std::optional<std::pair<Rect, long>> point;
  for (const auto& pc : pieces)
    if (pc.second >= 12 && (!point || pc.second < point->second)) point = pc;
  ASSERT_TRUE(point);
  EXPECT_NEAR(point->first.y1, line.y1, 2) << "on the digits' baseline";
  EXPECT_LT(point->first.height(), line.height() / 3);
  EXPECT_LT(point->first.width(), line.height() / 3);
}

}  // namespace
