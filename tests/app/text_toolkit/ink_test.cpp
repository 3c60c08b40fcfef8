#include "app/text_toolkit/bitmap_cv.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace app::text_toolkit {
namespace {

using testing::card;
using testing::draw_text;
using testing::kLatinFont;

// ---- polarity -----------------------------------------------------------------

TEST(Polarity, DecidedByShareBelowMidLevel) {
  auto plane_of = [](int dark, int light, float lo, float hi) {
    GreyPlane p(dark + light, 1);
    for (int i = 0; i < dark + light; ++i) p.data[i] = i < dark ? lo : hi;
    return p;
  };
  EXPECT_EQ(detect_ink_polarity(GreyPlane()), Polarity::kDark);
  EXPECT_EQ(detect_ink_polarity(GreyPlane(10, 10, 90.f)), Polarity::kDark);
  EXPECT_EQ(detect_ink_polarity(plane_of(60, 40, 100.f, 123.f)), Polarity::kDark);  // range 23
  EXPECT_EQ(detect_ink_polarity(plane_of(60, 40, 0.f, 255.f)), Polarity::kLight);
  EXPECT_EQ(detect_ink_polarity(plane_of(50, 50, 0.f, 255.f)), Polarity::kDark);
  EXPECT_EQ(detect_ink_polarity(plane_of(10, 90, 0.f, 255.f)), Polarity::kDark);
}

// ---- ink_alpha and friends --------------------------------------------------------

GreyPlane dotted_plane() {
  GreyPlane g(12, 12, 200.f);
  for (int y = 5; y < 7; ++y) {
    for (int x = 5; x < 7; ++x) g.at(x, y) = 50.f;
  }
  g.at(2, 2) = 125.f;  // half coverage
  g.at(9, 9) = 190.f;  // below the coverage cut
  return g;
}

TEST(InkAlpha, DarkInkCoverageIsExact) {
  const PlacedCoverage c = ink_alpha(dotted_plane(), Rect{0, 0, 12, 12});
  ASSERT_EQ(c.alpha.width, 12);
  EXPECT_EQ(c.ox, 0);
  EXPECT_FLOAT_EQ(c.alpha.at(5, 5), 1.f);
  EXPECT_FLOAT_EQ(c.alpha.at(6, 6), 1.f);
  EXPECT_FLOAT_EQ(c.alpha.at(2, 2), 0.5f);
  EXPECT_FLOAT_EQ(c.alpha.at(9, 9), 0.f);  // 10/150 < 0.1
  EXPECT_NEAR(ink_alpha(dotted_plane(), Rect{0, 0, 12, 12}, 0.05).alpha.at(9, 9), 10.f / 150, 1e-6);
  EXPECT_FLOAT_EQ(c.alpha.at(0, 11), 0.f);
}

TEST(InkAlpha, RectanglesAreClamped) {
  const GreyPlane g = dotted_plane();
  const PlacedCoverage outside = ink_alpha(g, Rect{20, 30, 40, 50});
  EXPECT_TRUE(outside.alpha.empty());
  EXPECT_EQ(outside.ox, 12);
  EXPECT_EQ(outside.oy, 12);
  const PlacedCoverage part = ink_alpha(g, Rect{-5, 4, 8, 100});
  EXPECT_EQ(part.ox, 0);
  EXPECT_EQ(part.oy, 4);
  EXPECT_EQ(part.alpha.width, 8);
  EXPECT_EQ(part.alpha.height, 8);
}

TEST(InkAlpha, OnePixelHighLightCropHasNoCoverage) {
  GreyPlane g(40, 1, 30.f);
  for (int x = 10; x < 14; ++x) g.at(x, 0) = 250.f;
  const PlacedCoverage c = ink_alpha(g, Rect{0, 0, 40, 1}, 0.1, Polarity::kLight);
  ASSERT_EQ(c.alpha.width, 40);
  EXPECT_TRUE(
      std::all_of(c.alpha.data.begin(), c.alpha.data.end(), [](float v) { return v == 0.f; }));
}

TEST(InkAlpha, TightBoxAndGlyphMapFollowDrawnText) {
  ColorPlane page = card(160, 60, {255, 255, 255});
  const Rect ink = draw_text(page, "Hx", kLatinFont, 30, {20, 20, 20}, 40, 15);
  const GreyPlane g = testing::grey_of(page);
  const std::optional<Rect> box = ink_bbox(g, Rect{30, 5, 130, 55});
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->x0, ink.x0, 1);
  EXPECT_NEAR(box->y0, ink.y0, 1);
  EXPECT_NEAR(box->x1, ink.x1, 1);
  EXPECT_NEAR(box->y1, ink.y1, 1);
  const std::optional<CoverageMap> glyph = glyph_alpha(g, Rect{30, 5, 130, 55});
  ASSERT_TRUE(glyph);
  EXPECT_NEAR(glyph->height, ink.height(), 2);
  EXPECT_FALSE(ink_bbox(GreyPlane(50, 50, 128.f), Rect{0, 0, 50, 50}));
  EXPECT_FALSE(glyph_alpha(g, Rect{300, 300, 400, 400}));
}

TEST(InkAlpha, LightTextOnDarkGroundUsesItsOwnPolarity) {
  ColorPlane page = card(200, 70, {30, 30, 60});
  const Rect ink = draw_text(page, "SALE", kLatinFont, 32, {250, 250, 250}, 30, 15);
  const GreyPlane g = testing::grey_of(page);
  const Rect probe{ink.x0 - 8, ink.y0 - 8, ink.x1 + 8, ink.y1 + 8};
  EXPECT_EQ(detect_ink_polarity(image::crop(g, probe.x0, probe.y0, probe.x1, probe.y1)),
            Polarity::kLight);
  const std::optional<Rect> box = ink_bbox(g, probe);
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->x0, ink.x0, 1);
  EXPECT_NEAR(box->x1, ink.x1, 1);
  EXPECT_NEAR(box->y0, ink.y0, 1);
  EXPECT_NEAR(box->y1, ink.y1, 1);
}

// ---- ink_color -----------------------------------------------------------------

TEST(InkColor, MedianOfStronglyInkedPixels) {
  ColorPlane page = card(220, 80, {255, 255, 255});
  const Rect ink = draw_text(page, "Price 99", kLatinFont, 34, {200, 30, 40}, 12, 18);
  const Rgb got = ink_color(page, Rect{ink.x0 - 6, ink.y0 - 6, ink.x1 + 6, ink.y1 + 6});
  EXPECT_NEAR(got.r, 200, 3);
  EXPECT_NEAR(got.g, 30, 3);
  EXPECT_NEAR(got.b, 40, 3);

  ColorPlane capsule = card(240, 90, {255, 255, 255});
  testing::fill_rect(capsule, Rect{10, 10, 230, 80}, {220, 30, 30}, 35);
  const Rect white = draw_text(capsule, "NEW", kLatinFont, 34, {255, 255, 255}, 80, 26);
  const Rgb w = ink_color(capsule, Rect{white.x0 - 5, white.y0 - 5, white.x1 + 5, white.y1 + 5});
  EXPECT_EQ(w, (Rgb{255, 255, 255}));
}

TEST(InkColor, FallsBackToTheStrongestFifthOfCoveredPixels) {
  ColorPlane page = card(160, 60, {255, 255, 255});
  const Rect ink = draw_text(page, "Hi", kLatinFont, 30, {20, 60, 160}, 40, 12);
  const Rect probe{ink.x0 - 5, ink.y0 - 5, ink.x1 + 5, ink.y1 + 5};
  // No alpha reaches 1.5, so the 80th percentile of the positive coverage decides; the
  // strongest pixels are the glyph cores.
  const Rgb got = ink_color(page, probe, 1.5);
  EXPECT_NEAR(got.r, 20, 3);
  EXPECT_NEAR(got.g, 60, 3);
  EXPECT_NEAR(got.b, 160, 3);
}

TEST(InkColor, HalvesOfEvenMediansGoToEven) {
  auto image_with = [](std::array<int, 4> reds) {
    image::Image img(20, 20, 3, 255);
    for (int i = 0; i < 4; ++i) {
      img.at(8 + i, 10, 0) = uint8_t(reds[i]);
      img.at(8 + i, 10, 1) = 0;
      img.at(8 + i, 10, 2) = 0;
    }
    return img;
  };
  EXPECT_EQ(ink_color(image_with({127, 127, 128, 128}), Rect{0, 0, 20, 20}).r, 128);
  EXPECT_EQ(ink_color(image_with({126, 126, 127, 127}), Rect{0, 0, 20, 20}).r, 126);
}

TEST(InkColor, TooFewInkPixelsGiveBlack) {
  image::Image img(20, 20, 3, 255);
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 3; ++c) img.at(5 + i, 5, c) = 10;
  }
  EXPECT_EQ(ink_color(img, Rect{0, 0, 20, 20}), (Rgb{0, 0, 0}));
  EXPECT_EQ(ink_color(image::Image(20, 20, 3, 90), Rect{0, 0, 20, 20}), (Rgb{0, 0, 0}));
}

// ---- split_glyph_columns -----------------------------------------------------------

TEST(SplitGlyphColumns, GapDecidesWhereGlyphsSeparate) {
  CoverageMap m(9, 3);
  for (int x : {1, 2, 4, 5, 8}) m.at(x, 1) = 0.9f;
  m.at(7, 0) = 0.2f;  // below the threshold
  using Runs = std::vector<std::pair<int, int>>;
  EXPECT_EQ(split_glyph_columns(m, 1), (Runs{{1, 3}, {4, 6}, {8, 9}}));
  EXPECT_EQ(split_glyph_columns(m, 2), (Runs{{1, 6}, {8, 9}}));
  EXPECT_EQ(split_glyph_columns(m, 1, 0.1), (Runs{{1, 3}, {4, 6}, {7, 9}}));
  EXPECT_TRUE(split_glyph_columns(CoverageMap(5, 5), 1).empty());
}

}  // namespace
}  // namespace app::text_toolkit
