// Placing a cutout on white (fit, cover, same size) and into a transparent canvas.
#include <gtest/gtest.h>

#include "app/batch_cutout/batch_cutout.h"
#include "app/common/error.h"
#include "app/image/image.h"

namespace {

namespace bc = app::batch_cutout;
using app::image::Image;

// 400x200 RGBA: left half opaque red, right half opaque blue.
std::string red_blue(int w = 400, int h = 200) {
  Image img(w, h, 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      bool left = x < w / 2;
      img.at(x, y, 0) = left ? 255 : 0;
      img.at(x, y, 2) = left ? 0 : 255;
      img.at(x, y, 3) = 255;
    }
  return app::image::encode_png(img);
}

bool is(const Image& img, int x, int y, int r, int g, int b) {
  return img.at(x, y, 0) == r && img.at(x, y, 1) == g && img.at(x, y, 2) == b;
}

TEST(BackgroundsTest, FitCentresTheScaledImageBetweenWhiteBands) {
  Image out = app::image::decode(bc::apply_white_background(red_blue(), 300, 300));
  ASSERT_EQ(out.channels, 3);
  ASSERT_EQ(out.width, 300);
  ASSERT_EQ(out.height, 300);
  // 300x150 placed at y 75..224.
  EXPECT_TRUE(is(out, 150, 74, 255, 255, 255));
  EXPECT_TRUE(is(out, 10, 75, 255, 0, 0));
  EXPECT_TRUE(is(out, 290, 224, 0, 0, 255));
  EXPECT_TRUE(is(out, 150, 225, 255, 255, 255));
  EXPECT_TRUE(is(out, 0, 0, 255, 255, 255));
}

TEST(BackgroundsTest, CoverScalesToFillAndCropsTheCentre) {
  // 600x300 scaled; the window x 150..449 keeps 150 columns of each colour.
  Image out = app::image::decode(bc::apply_white_background(red_blue(), 300, 300, {}, "cover"));
  ASSERT_EQ(out.width, 300);
  ASSERT_EQ(out.height, 300);
  EXPECT_TRUE(is(out, 0, 0, 255, 0, 0));
  EXPECT_TRUE(is(out, 145, 299, 255, 0, 0));
  EXPECT_TRUE(is(out, 155, 0, 0, 0, 255));
  EXPECT_TRUE(is(out, 299, 150, 0, 0, 255));
}

TEST(BackgroundsTest, SameSizeCompositesThroughAlphaOntoTheColour) {
  Image src(4, 1, 4);
  const int alphas[4] = {0, 64, 128, 255};
  for (int x = 0; x < 4; ++x) src.at(x, 0, 3) = alphas[x];  // black with growing alpha
  Image out = app::image::decode(bc::apply_white_background(
      app::image::encode_png(src), std::nullopt, std::nullopt, {10, 200, 30}));
  ASSERT_EQ(out.channels, 3);
  for (int x = 0; x < 4; ++x) {
    double keep = 1.0 - alphas[x] / 255.0;
    EXPECT_NEAR(out.at(x, 0, 0), 10 * keep, 1);
    EXPECT_NEAR(out.at(x, 0, 1), 200 * keep, 1);
    EXPECT_NEAR(out.at(x, 0, 2), 30 * keep, 1);
  }
}

TEST(BackgroundsTest, TransparentFitKeepsEdgePixelsAsTheyAre) {
  // 100x50 with a half-transparent grey column fits 100x100 at scale 1: placed at
  // y 25..74 unchanged (alpha 128 stays 128), margins fully transparent.
  Image src(100, 50, 4);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x) {
      for (int c = 0; c < 3; ++c) src.at(x, y, c) = 200;
      src.at(x, y, 3) = x == 0 ? 128 : 255;
    }
  Image out = app::image::decode(bc::fit_transparent(app::image::encode_png(src), 100, 100));
  ASSERT_EQ(out.channels, 4);
  ASSERT_EQ(out.width, 100);
  ASSERT_EQ(out.height, 100);
  EXPECT_EQ(out.at(50, 24, 3), 0);
  EXPECT_EQ(out.at(50, 75, 3), 0);
  EXPECT_EQ(out.at(0, 50, 3), 128);
  EXPECT_EQ(out.at(0, 50, 0), 200);
  EXPECT_EQ(out.at(50, 50, 3), 255);
  EXPECT_EQ(out.at(50, 50, 1), 200);

  // A strongly reduced size still places at least one pixel.
  Image tiny = app::image::decode(bc::fit_transparent(red_blue(4000, 10), 100, 100));
  EXPECT_EQ(tiny.width, 100);
  EXPECT_EQ(tiny.at(50, 49, 3), 255);  // 100x1 at y 49
}

}  // namespace
