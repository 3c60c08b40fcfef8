// Minimal span edits and brand redraw on rendered lines whose ground truth is known: the
// same line drawn with the new text. The edited span must come close to the ground truth
// and every pixel away from it must stay byte-identical to the input.
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/batch_edit/text_edit.h"
#include "app/text_toolkit/background.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/char_class.h"
#include "cards.h"
#include "lines.h"

namespace batch_edit_test {
namespace {

using namespace app::batch_edit;
using app::text_toolkit::CoverageMap;
using app::text_toolkit::render_text_alpha;
using app::text_toolkit::to_image;
using app::text_toolkit::utf8_to_u32;

TEST(SpanEdit, ChangeWindowOfOldAndNewText) {
  struct Case {
    const char* old_text;
    const char* new_text;
    ChangeWindow want;
  } cases[] = {
      {"12期免息", "9期免息", {0, 2, 1}},
      {"¥99", "¥129", {1, 2, 3}},  // the last "9" is common
      {"5折", "3折", {0, 1, 1}},
      {"12期免息", "12期免息券", {5, 5, 6}},  // pure insertion: empty old window
      {"aa", "aaa", {2, 2, 3}},               // the suffix never reuses the prefix
      {"49.45 元", "38.23元", {0, 5, 5}},     // whitespace ignored
  };
  for (const auto& c : cases) {
    const ChangeWindow w = _common_window(c.old_text, c.new_text);
    EXPECT_EQ(std::tie(w.p, w.old_end, w.new_end),
              std::tie(c.want.p, c.want.old_end, c.want.new_end))
        << c.old_text << " -> " << c.new_text;
  }
}

// A neighbour whose ink starts one pixel after the changed glyph keeps its pixels; the
// erase covers the changed glyph's ink.
TEST(SpanEdit, EraseMaskProtectsTouchingNeighbour) {
  const ColorPlane ground = card(200, 100, {250, 250, 250});
  ColorPlane p = ground;
  const Rect two = draw_glyph(p, "2", kLatinBoldFont, 40, {30, 30, 30}, 40, 70);
  const Rect qi = draw_glyph(p, "期", kCjkBoldFont, 40, {30, 30, 30}, two.x1 + 1, 70);
  const auto grey = grey_of(p);
  const SpanMasks m = _span_erase_mask(grey, {two}, Polarity::kDark, 4, {qi});
  const auto pa =
      app::text_toolkit::ink_alpha(grey, _pad_rect(qi, 2, {200, 100}), 0.04, Polarity::kDark);
  long qi_ink = 0, qi_in_erase = 0, qi_protected = 0;
  for (int y = qi.y0; y < qi.y1; ++y)
    for (int x = qi.x0; x < qi.x1; ++x) {
      if (pa.alpha.at(x - pa.ox, y - pa.oy) <= 0.05f) continue;
      ++qi_ink;
      qi_in_erase += m.erase.at(x, y);
      qi_protected += m.protect.at(x, y);
    }
  EXPECT_GT(qi_ink, 100);
  EXPECT_EQ(qi_in_erase, 0);
  EXPECT_EQ(qi_protected, qi_ink);
  long two_ink = 0, two_erased = 0;
  for (int y = two.y0; y < two.y1; ++y)
    for (int x = two.x0; x < two.x1; ++x)
      if (grey.at(x, y) < 200) ++two_ink, two_erased += m.erase.at(x, y);
  EXPECT_EQ(two_erased, two_ink);
  EXPECT_TRUE(_span_erase_mask(grey, {}, Polarity::kDark).erase.count() == 0);
}

// 「12期免息」 → 「9期免息」 drawn in the segment's fonts: only 「12」 changes, 「期」 keeps
// every pixel of its ink though it starts one pixel after the 「2」.
TEST(SpanEdit, SegmentFontRedrawKeepsNeighbourPixels) {
  const ColorPlane ground = card(320, 100, {250, 250, 250});
  ColorPlane probe = ground;
  const Rect one = draw_glyph(probe, "1", kLatinBoldFont, 40, {30, 30, 30}, 30, 70);
  const Rect two = draw_glyph(probe, "2", kLatinBoldFont, 40, {30, 30, 30}, one.x1 + 2, 70);
  Line l = draw_line(ground,
                     {{"1", 30},
                      {"2", one.x1 + 2 - 0},
                      {"期", two.x1 + 1, 40, kCjkBoldFont},
                      {"免", two.x1 + 45, 40, kCjkBoldFont},
                      {"息", two.x1 + 89, 40, kCjkBoldFont}},
                     {30, 30, 30});
  const auto grey = grey_of(l.plane);
  GlyphBank empty;
  const SpanEdit e =
      _apply_span_edit(l.plane, grey, empty, l.seg, "9期免息", Polarity::kDark, false, {});
  ASSERT_EQ(e.kind, SpanEdit::Kind::kImage);
  EXPECT_FALSE(e.cloned);
  for (size_t i = 2; i < l.boxes.size(); ++i)
    EXPECT_EQ(changed_ink(l.plane, e.image, l.boxes[i]), 0) << i;
  const Rect span = app::text_toolkit::hull(l.boxes[0], l.boxes[1]);
  EXPECT_EQ(changed_outside(l.plane, e.image, padded(span, 8)), 0);
  // The new 「9」 is centred on the old 「12」.
  const auto g2 = grey_of(e.image);
  const auto nine = app::text_toolkit::ink_bbox(
      g2, {span.x0 - 3, span.y0 - 3, span.x1, span.y1 + 3}, 0.35, Polarity::kDark);
  ASSERT_TRUE(nine);
  EXPECT_NEAR((nine->x0 + nine->x1) / 2.0, (span.x0 + span.x1) / 2.0, 2.0);
  EXPECT_NEAR(nine->height(), span.height(), 3);  // the round "9" overshoots the flat "2"
  EXPECT_FALSE(e.size_off);

  // A picked face at a size far from the print (20 px for 40 px glyphs, beyond what the
  // fit corrects) is drawn as asked, and flagged.
  nlohmann::json picked = l.seg;
  picked["size"] = 20;
  picked["font_manual"] = true;
  const SpanEdit small =
      _apply_span_edit(l.plane, grey, empty, picked, "9期免息", Polarity::kDark, false, {});
  ASSERT_EQ(small.kind, SpanEdit::Kind::kImage);
  EXPECT_TRUE(small.size_off);
}

// 「5折」 → 「3折」 with a 「3」 printed elsewhere on the card: cloned from the bank, close
// to the card drawn with 「3折」, nothing else touched.
TEST(SpanEdit, CloneFromBankWhenEveryCharacterIsThere) {
  const ColorPlane ground = card(360, 180, {255, 236, 236});
  const Colour red{200, 30, 40};
  const std::vector<Piece> before{{"5", 40}, {"折", 70, 40, kCjkBoldFont}};
  Line l = draw_line(ground, before, red);
  Line truth = draw_line(ground, {{"3", 40}, {"折", 70, 40, kCjkBoldFont}}, red);
  // A second line 「满3件」 gives the bank its 「3」.
  Line other = draw_line(
      l.plane, {{"满", 40, 40, kCjkBoldFont}, {"3", 90}, {"件", 120, 40, kCjkBoldFont}}, red, 150);
  truth =
      draw_line(truth.plane,
                {{"满", 40, 40, kCjkBoldFont}, {"3", 90}, {"件", 120, 40, kCjkBoldFont}}, red, 150);
  nlohmann::json task = {{"id", "t1"}, {"polarity", "dark"}, {"segments", {l.seg, other.seg}}};
  const ColorPlane& img = other.plane;
  const auto grey = grey_of(img);
  const GlyphBank bank = bank_for_task(img, grey, task);
  ASSERT_GT(bank.size(), 0u);
  EXPECT_EQ(task["segments"][0]["_bank_tag"], "t1#s0");
  nlohmann::json& seg = task["segments"][0];
  const SpanEdit e = _apply_span_edit(img, grey, bank, seg, "3折", Polarity::kDark, true, {});
  ASSERT_EQ(e.kind, SpanEdit::Kind::kImage);
  EXPECT_TRUE(e.cloned);
  const Rect span = padded(l.boxes[0], 4);
  // Bound: the clone is the printed 「3」 itself, placed by the centre of the old 「5」, so
  // it may sit a pixel off the truth; a mean of 12 levels allows that and no more.
  const double d = mean_diff(e.image, truth.plane, span);
  dump("clone_5_to_3", {&img, &e.image, &truth.plane});
  EXPECT_LT(d, 12.0) << d;
  EXPECT_GT(mean_diff(img, truth.plane, span), 2 * d);  // the edit moved toward the truth
  EXPECT_EQ(changed_ink(img, e.image, l.boxes[1]), 0);
  EXPECT_EQ(changed_outside(img, e.image, padded(l.boxes[0], 8)), 0);

  // The same bank for a line printed in another colour (a variant of the layout): its
  // red 「3」 is not pasted; the digit is drawn in the line's own ink.
  nlohmann::json dark = seg;
  dark["ink"] = {30, 30, 30};
  const SpanEdit v = _apply_span_edit(img, grey, bank, dark, "3折", Polarity::kDark, true, {});
  ASSERT_EQ(v.kind, SpanEdit::Kind::kImage);
  EXPECT_FALSE(v.cloned);
  double red_sum = 0;
  int n = 0;
  for (int y = l.boxes[0].y0; y < l.boxes[0].y1; ++y)
    for (int x = l.boxes[0].x0; x < l.boxes[0].x1; ++x)
      if (v.image.px(x, y)[1] < 120) red_sum += v.image.px(x, y)[0], ++n;
  ASSERT_GT(n, 30);
  EXPECT_LT(red_sum / n, 110);
}

// A brand-font mapping given on the task: Regular and Bold of one family.
BrandFaces dejavu_faces() {
  return {{"latin",
           {BrandFace{kLatinBoldFont, 0, 700, "Bold", "DejaVu Sans", "DejaVu Sans Bold"},
            BrandFace{kLatinFont, 0, 400, "Book", "DejaVu Sans", "DejaVu Sans Book"}}}};
}

// A character the bank lacks is drawn in the brand face of the printed weight.
TEST(SpanEdit, MissingFromBankDrawnInMatchedBrandFace) {
  const ColorPlane ground = card(300, 110, {250, 250, 250});
  const Colour ink{20, 20, 20};
  Line l = draw_line(ground, {{"5", 40}, {"折", 72, 40, kCjkBoldFont}}, ink);
  Line truth = draw_line(ground, {{"7", 40}, {"折", 72, 40, kCjkBoldFont}}, ink);
  Line thin = draw_line(ground, {{"7", 40, 40, kLatinFont}, {"折", 72, 40, kCjkBoldFont}}, ink);
  nlohmann::json task = {{"id", "t"}, {"segments", {l.seg}}};
  const auto grey = grey_of(l.plane);
  const GlyphBank bank = bank_for_task(l.plane, grey, task);
  const SpanEdit e = _apply_span_edit(l.plane, grey, bank, task["segments"][0], "7折",
                                      Polarity::kDark, true, dejavu_faces());
  ASSERT_EQ(e.kind, SpanEdit::Kind::kImage);
  EXPECT_FALSE(e.cloned);
  const Rect span = padded(l.boxes[0], 4);
  const double d = mean_diff(e.image, truth.plane, span);
  EXPECT_LT(d, 14.0) << d;
  EXPECT_LT(d, mean_diff(e.image, thin.plane, span));  // the bold face was chosen
  EXPECT_EQ(changed_outside(l.plane, e.image, padded(l.boxes[0], 8)), 0);
}

// 「¥99」 → 「¥129」: with room before 「元」 the wider number is drawn in place; in a tight
// capsule it does not fit and the line is left untouched with the room report; in a
// roomy capsule the whole line is laid out again.
TEST(SpanEdit, LongerNumberFitsIsReflowedOrReported) {
  const Colour white{255, 255, 255};
  auto price = [&](int cap_x0, int cap_x1, int yuan_x, double radius, int digits = 2) {
    ColorPlane g = card(420, 110, {250, 250, 250});
    fill_rect(g, {cap_x0, 20, cap_x1, 90}, {220, 40, 40}, radius);
    std::vector<Piece> ps{{"¥", 50}, {digits == 2 ? "9" : "8", 80}};
    if (digits == 2) ps.push_back({"9", 106});
    if (yuan_x > 0) ps.push_back({"元", yuan_x, 40, kCjkBoldFont});
    return draw_line(g, ps, white);
  };
  {  // Room up to 「元」.
    Line l = price(20, 400, 210, 35);
    const auto grey = grey_of(l.plane);
    GlyphBank empty;
    const SpanEdit e = _apply_span_edit(l.plane, grey, empty, l.seg, "¥129元", Polarity::kLight,
                                        true, dejavu_faces());
    ASSERT_EQ(e.kind, SpanEdit::Kind::kImage);
    ColorPlane g = card(420, 110, {250, 250, 250});
    fill_rect(g, {20, 20, 400, 90}, {220, 40, 40}, 35);
    Line truth = draw_line(
        g, {{"¥", 50}, {"1", 80}, {"2", 106}, {"9", 132}, {"元", 210, 40, kCjkBoldFont}}, white);
    const Rect region{l.boxes[1].x0 - 2, l.boxes[1].y0 - 3, 200, l.boxes[1].y1 + 3};
    const double d = mean_diff(e.image, truth.plane, region);
    dump("price_fits", {&l.plane, &e.image, &truth.plane});
    EXPECT_LT(d, 30.0) << d;  // digit spacing follows the old gap, not the truth's advance
    EXPECT_EQ(changed_ink(l.plane, e.image, l.boxes[0], Polarity::kLight), 0);
    EXPECT_EQ(changed_ink(l.plane, e.image, l.boxes[3], Polarity::kLight), 0);
  }
  {  // 「¥8」 → 「¥1299」 in a tight capsule, nothing to the right: the slot ends 14 px
     // after the span, and even condensed the four digits need more.
    Line l = price(47, 108, 0, 0, 1);
    const auto grey = grey_of(l.plane);
    GlyphBank empty;
    const SpanEdit e = _apply_span_edit(l.plane, grey, empty, l.seg, "¥1299", Polarity::kLight,
                                        true, dejavu_faces());
    ASSERT_EQ(e.kind, SpanEdit::Kind::kNoRoom);
    EXPECT_EQ(e.room["reason"], "数字位数变多，这处宽度不足");
    const Rect span = l.boxes[1];
    EXPECT_EQ(e.room["slot_px"].get<int>(), span.x1 - 1 + 14 - span.x0);
    EXPECT_GT(e.room["need_px"].get<int>(), e.room["slot_px"].get<int>());
    EXPECT_EQ(l.seg["_no_room"], e.room);
  }
  {  // Roomy capsule: re-laid as a whole.
    Line l = price(20, 320, 0, 35);
    const auto grey = grey_of(l.plane);
    GlyphBank empty;
    const SpanEdit e = _apply_span_edit(l.plane, grey, empty, l.seg, "¥129", Polarity::kLight, true,
                                        dejavu_faces());
    ASSERT_EQ(e.kind, SpanEdit::Kind::kImage);
    EXPECT_EQ(l.seg.value("_reflowed", false), true);
    const auto g2 = grey_of(e.image);
    const auto box = app::text_toolkit::ink_bbox(g2, {25, 22, 315, 88}, 0.35, Polarity::kLight);
    ASSERT_TRUE(box);
    EXPECT_GT(box->width(), l.boxes[2].x1 - l.boxes[0].x0 + 15);  // four characters now
  }
}

// 「49.45」 → 「38.23」 with a smaller decimal part: each part keeps its own height and
// the decimal part follows the integer part with the old gap.
TEST(SpanEdit, PriceSplitKeepsIntegerAndDecimalSizes) {
  const ColorPlane ground = card(360, 110, {250, 250, 250});
  const Colour ink{30, 30, 30};
  auto line = [&](const char* d) {
    const std::u32string t = utf8_to_u32(d);
    auto s = [&](size_t i) { return app::text_toolkit::u32_to_utf8(std::u32string(1, t[i])); };
    return draw_line(
        ground, {{s(0), 40, 28}, {s(1), 59, 28}, {".", 78, 16}, {s(3), 85, 16}, {s(4), 96, 16}},
        ink, 80);
  };
  Line l = line("49.45"), truth = line("38.23");
  const auto grey = grey_of(l.plane);
  std::vector<GlyphPair> span;
  for (size_t i = 0; i < l.boxes.size(); ++i)
    span.emplace_back(utf8_to_u32("49.45")[i], l.boxes[i]);
  // The span is erased first, as the span edit does.
  std::vector<Rect> erase(l.boxes.begin(), l.boxes.end());
  ColorPlane work = l.plane;
  app::text_toolkit::rebuild_background_in_place(
      work, _span_erase_mask(grey, erase, Polarity::kDark).erase, 1.2);
  const auto out =
      _brand_render_span(work, grey, span, "38.23", {30, 30, 30}, Polarity::kDark, dejavu_faces());
  ASSERT_TRUE(out);
  const auto g2 = grey_of(*out);
  const auto int_box = app::text_toolkit::ink_bbox(g2, {30, 10, 77, 100}, 0.35, Polarity::kDark);
  const auto dec_box = app::text_toolkit::ink_bbox(g2, {84, 10, 140, 100}, 0.35, Polarity::kDark);
  ASSERT_TRUE(int_box && dec_box);
  EXPECT_NEAR(int_box->height(), l.boxes[0].height(), 2);
  EXPECT_NEAR(dec_box->height(), l.boxes[3].height(), 2);
  const Rect region{34, 40, 120, 85};
  dump("price_split", {&l.plane, &*out, &truth.plane});
  const double d = tolerant_diff(*out, truth.plane, region, 2);
  EXPECT_LT(d, 6.0) << d;
  EXPECT_GT(tolerant_diff(work, truth.plane, region, 2), 3 * d);
  // A new number with decimals over one without cannot be redrawn.
  std::vector<GlyphPair> whole(span.begin(), span.begin() + 2);
  EXPECT_FALSE(
      _brand_render_span(work, grey, whole, "3.5", {30, 30, 30}, Polarity::kDark, dejavu_faces()));
}

TEST(BrandRedraw, StrokeMatchingGrowsAndShrinksTowardTarget) {
  const auto a = render_text_alpha("8", kLatinFont, 60, 4);
  ASSERT_TRUE(a);
  const double s = ink_stroke(*a);
  for (double target : {s * 1.5, s * 0.7}) {
    const double got = ink_stroke(_match_ink_stroke(*a, target));
    EXPECT_LT(std::abs(got - target), std::abs(s - target) / 2) << target;
  }
  EXPECT_EQ(_match_ink_stroke(*a, s + 0.01).data, a->data);
}

TEST(BrandRedraw, HostWidthWalksTheCapsuleGroundOnly) {
  ColorPlane p = card(400, 100, {250, 250, 250});
  fill_rect(p, {100, 20, 300, 80}, {220, 40, 40}, 0);
  const Rect g = draw_text(p, "88", kLatinBoldFont, 36, {255, 255, 255}, 180, 32);
  const auto grey = grey_of(p);
  // 40 px of capsule ground on each side at most.
  EXPECT_EQ(_host_ink_width(grey, {{U'8', g}}), g.width() + 80);
  fill_rect(p, {g.x1 + 10, 20, g.x1 + 14, 80}, {20, 20, 20}, 0);  // another element
  EXPECT_EQ(_host_ink_width(grey_of(p), {{U'8', g}}), g.width() + 40 + 10);
}

TEST(BrandRedraw, TaskBrandFontMember) {
  EXPECT_TRUE(_brand_faces({{"brand_font", ""}}).empty());
  EXPECT_TRUE(_brand_faces({{"brand_font", "no-such-brand"}}).empty());
  const BrandFaces given = _brand_faces(
      {{"brand_font", {{"latin", {{{"path", kLatinFont}, {"weight", 400}, {"name", "x"}}}}}}});
  ASSERT_EQ(given.count("latin"), 1u);
  EXPECT_EQ(given.at("latin").front().path, kLatinFont);
}

}  // namespace
}  // namespace batch_edit_test
