#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "app/text_toolkit/background.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "fixtures.h"

namespace app::text_toolkit {
namespace {

ColorPlane horizontal_gradient(int w, int h, float from, float to) {
  ColorPlane p(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float v = from + (to - from) * float(x) / float(w - 1);
      for (int c = 0; c < 3; ++c) p.px(x, y)[c] = v;
    }
  }
  return p;
}

// A graded card comes back as the gradient itself, not as a staircase of tiles, with or
// without the ink mask.
TEST(EstimateBgRgb, GradientUnderDarkTextIsModelledExactly) {
  const ColorPlane clean = horizontal_gradient(160, 48, 100, 200);
  ColorPlane patch = clean;
  testing::draw_text(patch, "ABC 123", testing::kLatinBoldFont, 30, {15, 15, 15}, 12, 9);
  Mask ink(patch.width, patch.height);
  for (int i = 0; i < patch.width * patch.height; ++i) {
    ink.data[size_t(i)] = std::abs(patch.data[size_t(i) * 3] - clean.data[size_t(i) * 3]) > 1;
  }
  for (const std::optional<Mask>& m : {std::optional<Mask>(), std::optional<Mask>(ink)}) {
    const ColorPlane est = estimate_bg_rgb(patch, m);
    ASSERT_EQ(est.width, clean.width);
    float worst = 0;
    for (size_t i = 0; i < est.data.size(); ++i)
      worst = std::max(worst, std::abs(est.data[i] - clean.data[i]));
    EXPECT_LT(worst, 3.f) << (m ? "with ink mask" : "without ink mask");
  }
}

TEST(EstimateBgRgb, SmallPatchesKeepTheTiledEstimate) {
  // Under 8 pixels high: no planar refinement, and one tile gives one colour.
  ColorPlane patch = testing::card(6, 6, {50, 60, 70});
  patch.px(2, 2)[0] = 255;
  const ColorPlane est = estimate_bg_rgb(patch);
  for (int i = 0; i < 36; ++i) {
    EXPECT_EQ(est.data[size_t(i) * 3], 50.f);
    EXPECT_EQ(est.data[size_t(i) * 3 + 2], 70.f);
  }
}

TEST(NeutralLightMask, SelectsWhiteTextAndNoneOfASaturatedCapsule) {
  ColorPlane page = testing::card(220, 80, {150, 40, 200});
  const Rect box =
      testing::draw_text(page, "399", testing::kLatinBoldFont, 40, {255, 255, 255}, 60, 20);
  const Mask m = neutral_light_mask(page);
  size_t outside = 0, strong = 0, strong_hit = 0;
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      const float* p = page.px(x, y);
      // The capsule's green is 40: pixels under half coverage are ground, above 0.8 text.
      const bool ink = p[1] > 215;
      if (p[1] < 150 && m.at(x, y)) ++outside;
      if (ink) {
        ++strong;
        strong_hit += m.at(x, y);
      }
    }
  }
  EXPECT_EQ(outside, 0u);
  EXPECT_GT(strong, 100u);
  EXPECT_EQ(strong_hit, strong);
  EXPECT_FALSE(m.at(box.x0 - 5, box.y0));
}

}  // namespace
}  // namespace app::text_toolkit
