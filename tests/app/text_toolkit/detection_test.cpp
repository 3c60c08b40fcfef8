#include "app/text_toolkit/detection.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace app::text_toolkit {
namespace {

using testing::card;
using testing::draw_text;
using testing::fill_rect;
using testing::grey_of;
using testing::kCjkBoldFont;
using testing::kCjkFont;
using testing::kLatinBoldFont;
using testing::kLatinFont;

// The block box lies about 2 pixels outside the drawn ink (5 x 5 dilation).
void expect_around(const Rect& box, const Rect& ink, const char* what) {
  EXPECT_NEAR(box.x0, ink.x0 - 2, 1) << what;
  EXPECT_NEAR(box.y0, ink.y0 - 2, 1) << what;
  EXPECT_NEAR(box.x1, ink.x1 + 2, 1) << what;
  EXPECT_NEAR(box.y1, ink.y1 + 2, 1) << what;
}

void expect_glyphs_span_block(const TextBlock& b) {
  EXPECT_EQ(b.glyph_count(), int(b.glyphs.size()));
  for (const Rect& g : b.glyphs) {
    EXPECT_EQ(g.y0, b.bbox.y0);
    EXPECT_EQ(g.y1, b.bbox.y1);
    EXPECT_GE(g.x0, b.bbox.x0);
    EXPECT_LE(g.x1, b.bbox.x1);
  }
  for (size_t i = 1; i < b.glyphs.size(); ++i) EXPECT_LT(b.glyphs[i - 1].x1, b.glyphs[i].x0);
}

TEST(DetectTextBlocks, DarkLinesOnWhiteAreAllFound) {
  ColorPlane page = card(420, 240, {255, 255, 255});
  const Rect l1 = draw_text(page, "FRESH", kLatinBoldFont, 36, {20, 20, 20}, 30, 20);
  const Rect l2 = draw_text(page, "新品上市", kCjkBoldFont, 32, {30, 30, 30}, 30, 90);
  const Rect l3 = draw_text(page, "ABC 12", kLatinFont, 24, {40, 40, 40}, 30, 160);
  const auto blocks = detect_text_blocks(grey_of(page));
  ASSERT_EQ(blocks.size(), 3u);
  expect_around(blocks[0].bbox, l1, "FRESH");
  expect_around(blocks[1].bbox, l2, "CJK");
  EXPECT_EQ(blocks[0].glyph_count(), 5);
  EXPECT_EQ(blocks[1].glyph_count(), 4);
  for (const auto& b : blocks) expect_glyphs_span_block(b);
  // "ABC 12": the blank splits columns but the 24 px gap keeps one cluster or two.
  int glyphs = 0;
  for (size_t i = 2; i < blocks.size(); ++i) glyphs += blocks[i].glyph_count();
  EXPECT_EQ(glyphs, 5);
  EXPECT_NEAR(blocks[2].bbox.y0, l3.y0 - 2, 1);
}

TEST(DetectTextBlocks, WhiteTextOnRedCardComesFromTheSecondPass) {
  ColorPlane page = card(500, 300, {255, 255, 255});
  const Rect title = draw_text(page, "Summer", kLatinBoldFont, 34, {10, 10, 10}, 40, 30);
  fill_rect(page, Rect{60, 150, 360, 230}, {215, 25, 35}, 16);
  const Rect sale = draw_text(page, "限时特惠", kCjkBoldFont, 36, {255, 255, 255}, 110, 170);
  const GreyPlane grey = grey_of(page);
  const auto blocks = detect_text_blocks(grey);
  ASSERT_EQ(blocks.size(), 2u);
  expect_around(blocks[0].bbox, title, "title");
  EXPECT_EQ(blocks[0].glyph_count(), 6);
  expect_around(blocks[1].bbox, sale, "card text");
  // The two halves of 限 are separate column runs.
  EXPECT_EQ(blocks[1].glyph_count(), 5);

  DetectOptions single;
  single.second_pass = false;
  for (const auto& b : detect_text_blocks(grey, std::nullopt, single)) {
    // Without the second pass the capsule's white text is not found as such.
    EXPECT_FALSE(b.bbox.y0 >= sale.y0 - 3 && b.bbox.y1 <= sale.y1 + 3 && b.glyph_count() == 5);
  }
}

TEST(DetectTextBlocks, WhiteTextOnBlackButtonIsNotTheButton) {
  ColorPlane page = card(400, 220, {250, 250, 250});
  draw_text(page, "Details below", kLatinFont, 22, {40, 40, 40}, 30, 20);
  fill_rect(page, Rect{100, 100, 300, 170}, {15, 15, 15});
  const Rect buy = draw_text(page, "BUY NOW", kLatinBoldFont, 28, {255, 255, 255}, 135, 122);
  const auto blocks = detect_text_blocks(grey_of(page));
  ASSERT_EQ(blocks.size(), 2u);
  // The button is no block of its own: the second block is the white text.
  expect_around(blocks[1].bbox, buy, "button text");
}

TEST(DetectTextBlocks, PriceOnVerticalGradient) {
  ColorPlane page = testing::vertical_gradient(360, 160, {255, 235, 200}, {235, 160, 90});
  const Rect price = draw_text(page, "¥199.00", kLatinBoldFont, 48, {180, 20, 20}, 40, 45);
  const auto blocks = detect_text_blocks(grey_of(page));
  ASSERT_EQ(blocks.size(), 1u);
  expect_around(blocks[0].bbox, price, "price");
  EXPECT_EQ(blocks[0].glyph_count(), 7);
}

TEST(DetectTextBlocks, MixedCjkAndLatinLineIsOneBlock) {
  ColorPlane page = card(460, 120, {255, 255, 255});
  const auto alpha =
      render_mixed_alpha("容量500ml大", {{"cjk", kCjkFont}, {"latin", kLatinFont}}, 36);
  ASSERT_TRUE(alpha);
  page = composite_text(page, *alpha, {30, 30, 30}, 40, 40);
  const Rect ink{40, 40, 40 + alpha->width, 40 + alpha->height};
  const auto blocks = detect_text_blocks(grey_of(page));
  ASSERT_EQ(blocks.size(), 1u);
  expect_around(blocks[0].bbox, ink, "mixed");
  EXPECT_EQ(blocks[0].glyph_count(), 8);
}

TEST(DetectTextBlocks, TouchingGlyphsShareAColumnSegment) {
  ColorPlane page = card(300, 100, {255, 255, 255});
  // Bold "rn" at a tight size: the glyphs touch, so the columns run together.
  CoverageMap r = *render_text_alpha("r", kLatinBoldFont, 40);
  CoverageMap n = *render_text_alpha("n", kLatinBoldFont, 40);
  page = composite_text(page, r, {0, 0, 0}, 50, 30 + (n.height - r.height));
  page = composite_text(page, n, {0, 0, 0}, 50 + r.width - 2, 30);
  const auto blocks = detect_text_blocks(grey_of(page));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].glyph_count(), 1);
}

TEST(DetectTextBlocks, RulesBlankPagesAndLowStripsAreNoBlocks) {
  EXPECT_TRUE(detect_text_blocks(GreyPlane(300, 200, 255.f)).empty());
  ColorPlane page = card(500, 100, {255, 255, 255});
  fill_rect(page, Rect{50, 40, 450, 44}, {0, 0, 0});  // a 400 x 4 rule
  EXPECT_TRUE(detect_text_blocks(grey_of(page)).empty());
  // A few specks (fewer than 20 pixels of coverage) are nothing.
  ColorPlane specks = card(200, 100, {255, 255, 255});
  for (int i = 0; i < 4; ++i) fill_rect(specks, Rect{20 + 30 * i, 50, 22 + 30 * i, 52}, {0, 0, 0});
  EXPECT_TRUE(detect_text_blocks(grey_of(specks)).empty());
  // A 1-pixel-high crop holds no block.
  ColorPlane line = card(300, 60, {255, 255, 255});
  draw_text(line, "TEXT", kLatinFont, 30, {0, 0, 0}, 20, 10);
  EXPECT_TRUE(detect_text_blocks(grey_of(line), Rect{0, 25, 300, 26}).empty());
}

TEST(DetectTextBlocks, MinHeightRaisesButNeverLowersTheFloor) {
  ColorPlane page = card(300, 80, {255, 255, 255});
  // Lower-case "ace" at 12 px: about 7 px of ink, 11 px after dilation.
  draw_text(page, "ace", kLatinFont, 12, {0, 0, 0}, 20, 30);
  const GreyPlane grey = grey_of(page);
  DetectOptions opt;
  opt.min_height = 4;
  const auto low = detect_text_blocks(grey, std::nullopt, opt);
  ASSERT_EQ(low.size(), 1u);
  const int h = low[0].bbox.height();
  EXPECT_GE(h, 10);
  opt.min_height = h + 1;
  EXPECT_TRUE(detect_text_blocks(grey, std::nullopt, opt).empty());
}

TEST(DetectTextBlocks, RectangleOfInterestAndCapOfBlocks) {
  ColorPlane page = card(600, 900, {255, 255, 255});
  std::vector<Rect> inks;
  for (int row = 0; row < 30; ++row) {
    for (int col = 0; col < 3; ++col) {
      inks.push_back(draw_text(page, "Ab" + std::to_string(row), kLatinFont, 16, {0, 0, 0},
                               20 + 200 * col, 8 + 29 * row));
    }
  }
  const GreyPlane grey = grey_of(page);
  const auto all = detect_text_blocks(grey);
  ASSERT_EQ(all.size(), 80u);  // 90 lines, the 80 topmost then leftmost
  for (size_t i = 0; i < all.size(); ++i) expect_around(all[i].bbox, inks[i], "grid");
  DetectOptions three;
  three.max_blocks = 0;  // at least one
  EXPECT_EQ(detect_text_blocks(grey, std::nullopt, three).size(), 1u);

  const auto part = detect_text_blocks(grey, Rect{200, 0, 400, 60});
  ASSERT_EQ(part.size(), 2u);
  expect_around(part[0].bbox, inks[1], "part");
  EXPECT_TRUE(detect_text_blocks(grey, Rect{700, 0, 800, 60}).empty());
}

TEST(StrokeScale, MedianHeightOfTheLargestBoxes) {
  EXPECT_EQ(stroke_scale({}), 0.0);
  std::vector<Component> comps;
  for (int i = 0; i < 14; ++i) comps.push_back({i + 1, Rect{0, 0, 10, 20 + i}, 5});
  comps.push_back({15, Rect{0, 0, 2, 2}, 4});
  // The 12 largest boxes have heights 22..33: median 27.5.
  EXPECT_DOUBLE_EQ(stroke_scale(comps), 27.5);
  EXPECT_DOUBLE_EQ(stroke_scale(comps, 2), 32.5);
}

}  // namespace
}  // namespace app::text_toolkit
