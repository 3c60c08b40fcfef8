// The glyph bank on rendered product cards: harvesting real glyphs, recomposing a word
// from them, and reporting characters it does not hold instead of faking them.
#include "app/glyph_bank/glyph_bank.h"

#include <cmath>

#include <gtest/gtest.h>

#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/char_class.h"
#include "app/text_toolkit/rendering.h"
#include "fixtures.h"

namespace app::glyph_bank {
namespace {

using namespace text_toolkit::testing;
using text_toolkit::Rect;

struct Card {
  ColorPlane rgb;
  Rect ink;
};

Card price_card(const std::string& text, Colour ink = {200, 30, 40}) {
  Card c{card(460, 130, {250, 246, 240}), {}};
  c.ink = draw_text(c.rgb, text, kCjkBoldFont, 52, ink, 30, 34);
  return c;
}

// Mean absolute difference of two planes over a rectangle.
double mean_error(const ColorPlane& a, const ColorPlane& b, const Rect& r) {
  double s = 0;
  for (int y = r.y0; y < r.y1; ++y) {
    for (int x = r.x0; x < r.x1; ++x) {
      for (int c = 0; c < 3; ++c) s += std::abs(a.px(x, y)[c] - b.px(x, y)[c]);
    }
  }
  return s / (3.0 * r.area());
}

TEST(GlyphBank, RecomposesAWordFromItsOwnGlyphsCloseToTheOriginalPixels) {
  const Card c = price_card("特惠价");
  GlyphBank bank;
  ASSERT_EQ(bank.harvest(c.rgb, grey_of(c.rgb), c.ink, "特惠价", Polarity::kDark, "a.png", "s1"),
            3);
  EXPECT_EQ(bank.chars(), U"价惠特");
  EXPECT_EQ(bank.tracking().size(), 1u);

  const GlyphSample* s = bank.pick(U'惠');
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->src, "a.png");
  EXPECT_EQ(s->tag, "s1");
  EXPECT_NEAR(s->h, c.ink.height(), 3);
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(s->ink[ch], (Colour{200, 30, 40})[ch], 12) << ch;
  const auto hint = bank.ink_hint(std::nullopt, std::string("s1"));
  ASSERT_TRUE(hint);
  EXPECT_NEAR((*hint)[0], 200, 12);

  ComposeOptions o;
  o.scale = 1.0;
  o.tag = "s1";
  const Composition comp = bank.compose("特惠价", c.ink.height(), o);
  ASSERT_TRUE(comp.strip);
  EXPECT_TRUE(comp.slots.empty());
  ASSERT_EQ(comp.meta["cells"].size(), 3u);

  // Paste the strip onto the bare ground where the line was: the ink left edge on meta
  // x0 and the ink top on meta top.
  const ColorPlane ground = card(460, 130, {250, 246, 240});
  const int left = c.ink.x0 - int(std::lround(comp.meta["x0"].get<double>()));
  const int top = c.ink.y0 - int(std::lround(comp.meta["top"].get<double>()));
  const ColorPlane redrawn = text_toolkit::paste_premult(ground, *comp.strip, left, top);
  const Rect around{c.ink.x0 - 4, c.ink.y0 - 4, c.ink.x1 + 4, c.ink.y1 + 4};
  const double err = mean_error(redrawn, c.rgb, around);
  EXPECT_LT(err, 6.0);
  // Against a blank ground the error is large: the comparison has teeth.
  EXPECT_GT(mean_error(ground, c.rgb, around), 5 * err);
}

TEST(GlyphBank, MissingCharactersBecomeSlotsNeverFakedGlyphs) {
  const Card c = price_card("12期息");
  GlyphBank bank;
  ASSERT_EQ(bank.harvest(c.rgb, grey_of(c.rgb), c.ink, "12期息", Polarity::kDark), 4);
  EXPECT_EQ(bank.missing("12期免息"), U"免");
  EXPECT_EQ(bank.missing("免 免费"), U"免费");

  ComposeOptions o;
  o.measure = [](char32_t) { return 33.0; };
  const Composition comp = bank.compose("期免息", c.ink.height(), o);
  ASSERT_TRUE(comp.strip);
  ASSERT_EQ(comp.slots.size(), 1u);
  EXPECT_EQ(comp.slots[0].ch, U'免');
  EXPECT_EQ(comp.slots[0].w, 33.0);
  const auto& cells = comp.meta["cells"];
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_TRUE(cells[1]["top"].is_null());
  EXPECT_DOUBLE_EQ(cells[1]["x0"].get<double>(), comp.slots[0].x);
  // The slot stays empty: nothing is drawn in its columns.
  const int x0 = int(comp.slots[0].x) + 3, x1 = int(comp.slots[0].x + comp.slots[0].w) - 3;
  double inside = 0;
  for (int y = 0; y < comp.strip->height; ++y) {
    for (int x = x0; x < x1; ++x) inside += std::abs(comp.strip->px(x, y)[0]);
  }
  EXPECT_LT(inside, 1.0);

  // Nothing of the text in the bank: no strip, one slot per character.
  const Composition none = bank.compose("免费", 40);
  EXPECT_FALSE(none.strip);
  ASSERT_EQ(none.slots.size(), 2u);
  EXPECT_EQ(none.slots[1].w, 40);
  EXPECT_FALSE(bank.compose("期", 3).strip);
}

GlyphSample square(char32_t ch, int h, const std::string& tag = {}, double swr_px = 3) {
  ColorPlane p(h, h);
  image::Plane m(h, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < int(swr_px); ++x) {
      for (int c = 0; c < 3; ++c) p.px(x, y)[c] = -100;
      m.at(x, y) = 1;
    }
  }
  return make_sample(ch, std::move(p), std::move(m), std::nullopt, nullptr, {}, 0, 0, 0, tag);
}

TEST(GlyphBank, PickAndHintsFollowHeightStrokeAndTag) {
  GlyphBank bank;
  bank.add(square(U'期', 30, "a"));
  bank.add(square(U'期', 40, "b"));
  bank.add(square(U'息', 30, "a"));
  bank.add(square(U'1', 20, "b"));
  EXPECT_EQ(bank.size(), 4u);
  EXPECT_EQ(bank.pick(U'期')->h, 40);      // no height: the tallest
  EXPECT_EQ(bank.pick(U'期', 31)->h, 30);  // nearest height
  EXPECT_EQ(bank.pick(U'免'), nullptr);

  EXPECT_EQ(bank.height_hint(std::string("cjk"), 0, std::string("a")), 30);
  EXPECT_EQ(bank.height_hint(std::string("digit"), 0, std::string("a")), 20);  // tag dropped
  EXPECT_EQ(bank.height_hint(std::string("latin"), 7), 30);  // class dropped: all heights
  EXPECT_EQ(bank.tracking_norm(), 0.06);

  // A 40-pixel glyph among CJK references of 30 differs by 33 %: it is not borrowed.
  ComposeOptions o;
  o.height_of = [](const std::string& cls) { return cls == "cjk" ? 30.0 : 0.0; };
  const Composition tall = bank.compose("期", 40, o);
  ASSERT_EQ(tall.slots.size(), 1u);
  EXPECT_EQ(tall.slots[0].ch, U'期');
  EXPECT_TRUE(bank.compose("期", 30, o).slots.empty());
}

}  // namespace
}  // namespace app::glyph_bank
