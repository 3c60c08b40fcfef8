// Pairing the characters of a known text with column slices, and slicing a line.
#include "app/glyph_bank/glyph_slicing.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace app::glyph_bank {
namespace {

using namespace text_toolkit::testing;
using text_toolkit::ColorPlane;

TEST(GlyphAlignment, CleanDropsScrapsBesideTheInkBoxButNeverEverything) {
  const Rect ink{10, 0, 50, 10};
  // Slices ending at or before x0 + 2, or starting at or after x1 - 2, are scraps.
  const std::vector<Rect> boxes{{5, 0, 12, 9}, {12, 0, 20, 9}, {30, 0, 48, 9}, {48, 0, 55, 9}};
  EXPECT_EQ(_clean_glyphs(boxes, ink), (std::vector<Rect>{{12, 0, 20, 9}, {30, 0, 48, 9}}));
  const std::vector<Rect> outside{{0, 0, 5, 9}, {60, 0, 70, 9}};
  EXPECT_EQ(_clean_glyphs(outside, ink), outside);
  EXPECT_EQ(_clean_glyphs(boxes, std::nullopt), boxes);
}

TEST(GlyphAlignment, MergeJoinsTheNarrowestGapFirst) {
  // Gaps 6, 1, -1 (overlap), 4: the overlap goes first, then the 1-pixel gap.
  const std::vector<Rect> boxes{
      {0, 0, 10, 10}, {16, 2, 20, 8}, {21, 0, 30, 10}, {29, 1, 35, 9}, {39, 0, 45, 10}};
  EXPECT_EQ(_merge_until(boxes, 4),
            (std::vector<Rect>{{0, 0, 10, 10}, {16, 2, 20, 8}, {21, 0, 35, 10}, {39, 0, 45, 10}}));
  EXPECT_EQ(_merge_until(boxes, 3),
            (std::vector<Rect>{{0, 0, 10, 10}, {16, 0, 35, 10}, {39, 0, 45, 10}}));
  EXPECT_EQ(_merge_until(boxes, 0), (std::vector<Rect>{{0, 0, 45, 10}}));
}

TEST(GlyphAlignment, PairsNonSpaceCharactersOnly) {
  const std::vector<Rect> four{{0, 0, 8, 10}, {10, 0, 18, 10}, {20, 0, 28, 10}, {30, 0, 38, 10}};
  // "1 2 3" has 5 code points with its spaces but 3 characters: the four slices merge to
  // three, they do not pair one to one by accident.
  auto pairs = _align_glyphs("1 2 3", four, Rect{0, 0, 38, 10});
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 3u);
  EXPECT_EQ((*pairs)[0], (GlyphPair{U'1', Rect{0, 0, 18, 10}}));
  EXPECT_EQ((*pairs)[2], (GlyphPair{U'3', Rect{30, 0, 38, 10}}));
  // Fewer slices than characters, no slices or no characters: nothing.
  EXPECT_FALSE(_align_glyphs("12345", four, std::nullopt));
  EXPECT_FALSE(_align_glyphs("12", {}, std::nullopt));
  EXPECT_FALSE(_align_glyphs("  ", four, std::nullopt));
}

TEST(GlyphAlignment, PadRectClampsToTheCanvas) {
  EXPECT_EQ(_pad_rect(Rect{2, 3, 10, 10}, 4, {12, 11}), (Rect{0, 0, 12, 11}));
  EXPECT_EQ(_pad_rect(Rect{5, 5, 6, 6}, 1, {100, 100}), (Rect{4, 4, 7, 7}));
}

TEST(SplitGlyphsInBox, OneSlicePerPrintedCharacter) {
  ColorPlane p = card(420, 100, {255, 255, 255});
  const Rect ink = draw_text(p, "49.45", kLatinBoldFont, 48, {30, 30, 30}, 20, 20);
  const auto boxes = _split_glyphs_in_box(grey_of(p), ink, Polarity::kDark, 5);
  ASSERT_EQ(boxes.size(), 5u);
  for (size_t i = 1; i < boxes.size(); ++i) EXPECT_GE(boxes[i].x0, boxes[i - 1].x1);
  // The full stop is short and sits on the baseline.
  EXPECT_LT(boxes[2].height(), boxes[1].height() / 3);
  EXPECT_NEAR(boxes[2].y1, boxes[1].y1, 1);
}

TEST(SplitGlyphsInBox, FaintBridgesAreSlicedAgainAtHigherThresholds) {
  // Three bars joined by a faint band (coverage about 0.3, like a gradient capsule's
  // ground between glyphs): one run at 0.25, three once the threshold passes the band.
  GreyPlane g(120, 60, 255.f);
  for (int y = 10; y < 50; ++y) {
    for (int x = 10; x < 100; ++x) g.at(x, y) = 180.f;
    for (int x0 : {10, 45, 80}) {
      for (int x = x0; x < x0 + 20; ++x) g.at(x, y) = 0.f;
    }
  }
  const Rect ink{10, 10, 100, 50};
  EXPECT_EQ(_split_glyphs_in_box(g, ink, Polarity::kDark, 0).size(), 1u);
  const auto boxes = _split_glyphs_in_box(g, ink, Polarity::kDark, 3);
  EXPECT_EQ(boxes, (std::vector<Rect>{{10, 10, 30, 50}, {45, 10, 65, 50}, {80, 10, 100, 50}}));
  // Asking for more than can be found gives the pass with the most boxes.
  EXPECT_EQ(_split_glyphs_in_box(g, ink, Polarity::kDark, 5).size(), 3u);
}

}  // namespace
}  // namespace app::glyph_bank
