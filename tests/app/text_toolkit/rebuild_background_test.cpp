#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "app/text_toolkit/background.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "fixtures.h"

namespace app::text_toolkit {
namespace {

using testing::Colour;

// Pixels where the two planes differ by more than `tol` on some channel.
Mask differing(const ColorPlane& a, const ColorPlane& b, float tol = 1.f) {
  Mask m(a.width, a.height);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        if (std::abs(a.px(x, y)[c] - b.px(x, y)[c]) > tol) m.set(x, y, true);
      }
    }
  }
  return m;
}

double mean_error(const ColorPlane& a, const ColorPlane& b, const Mask& where) {
  double sum = 0;
  size_t n = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      if (!where.at(x, y)) continue;
      for (int c = 0; c < 3; ++c) sum += std::abs(a.px(x, y)[c] - b.px(x, y)[c]);
      n += 3;
    }
  }
  return n ? sum / double(n) : 0.0;
}

ColorPlane flat_card() { return testing::card(320, 110, {236, 240, 246}); }

ColorPlane graded_capsule() {
  ColorPlane p = testing::card(320, 110, {255, 255, 255});
  const ColorPlane grad = testing::vertical_gradient(320, 110, {255, 150, 70}, {215, 80, 40});
  const Rect capsule{10, 5, 310, 105};
  for (int y = capsule.y0; y < capsule.y1; ++y) {
    for (int x = capsule.x0; x < capsule.x1; ++x) std::copy_n(grad.px(x, y), 3, p.px(x, y));
  }
  return p;
}

// Smooth shading, with strong grain: a photograph-like ground. Diffusion cannot bring
// the grain back, so its result is measured against the shading.
ColorPlane shading(float grain_amplitude) {
  ColorPlane p(320, 110);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> grain(-grain_amplitude, grain_amplitude);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const float shade = 120.f + 40.f * std::sin(x / 23.f) * std::cos(y / 17.f);
      for (int c = 0; c < 3; ++c) p.px(x, y)[c] = shade + grain(rng) + 10.f * c;
    }
  }
  return p;
}
ColorPlane photo_texture() { return shading(60.f); }
ColorPlane smooth_shading() { return shading(0.f); }

struct GroundCase {
  const char* name;
  ColorPlane (*ground)();
  ColorPlane (*reference)();  // what the hole should come back as
  Colour ink;
  FillMethod method;
  double max_mean_error;  // inside the hole, against the clean ground
};

TEST(RebuildBackground, ErasedTextComesBackAsTheGround) {
  const GroundCase cases[] = {
      {"flat card", flat_card, flat_card, {30, 30, 30}, FillMethod::kBand, 1.0},
      {"graded capsule", graded_capsule, graded_capsule, {255, 255, 255}, FillMethod::kBand, 1.5},
      {"photo texture",
       photo_texture,
       smooth_shading,
       {250, 250, 250},
       FillMethod::kDiffusion,
       16.0},
  };
  for (const GroundCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ColorPlane clean = c.ground();
    ColorPlane page = clean;
    testing::draw_text(page, "限时特惠 99", testing::kCjkBoldFont, 44, c.ink, 40, 30);
    // The callers' erase mask: the old ink grown by two pixels.
    const Mask hole = dilate(differing(page, clean), 3, 2);
    FillMethod method = FillMethod::kNone;
    const ColorPlane out = rebuild_background(page, hole, 0.0, &method);
    EXPECT_EQ(method, c.method);
    ColorPlane in_place = page;
    rebuild_background_in_place(in_place, hole);
    EXPECT_EQ(in_place.data, out.data);
    const ColorPlane reference = c.reference();
    const double err = mean_error(out, reference, hole);
    EXPECT_LT(err, c.max_mean_error);
    EXPECT_LT(err, 0.25 * mean_error(page, reference, hole)) << "the text is still there";
    // Outside the hole nothing moves.
    const Mask moved = differing(out, page, 0.f);
    for (size_t i = 0; i < moved.data.size(); ++i)
      ASSERT_FALSE(moved.data[i] && !hole.data[i]) << i;
  }
}

TEST(RebuildBackground, BandFillsEachHoleRowWithOneColour) {
  const ColorPlane clean = graded_capsule();
  ColorPlane page = clean;
  testing::draw_text(page, "8折", testing::kCjkBoldFont, 40, {255, 255, 255}, 60, 30);
  const Mask hole = dilate(differing(page, clean), 3, 2);
  const ColorPlane out = rebuild_background(page, hole);
  for (int y = 0; y < hole.height; ++y) {
    const float* first = nullptr;
    for (int x = 0; x < hole.width; ++x) {
      if (!hole.at(x, y)) continue;
      if (!first) first = out.px(x, y);
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out.px(x, y)[c], first[c]) << "row " << y;
    }
  }
}

TEST(RebuildBackground, EmptyHoleLeavesThePlaneAsItIs) {
  const ColorPlane page = photo_texture();
  FillMethod method = FillMethod::kBand;
  EXPECT_EQ(rebuild_background(page, Mask(page.width, page.height), 1.2, &method).data, page.data);
  EXPECT_EQ(method, FillMethod::kNone);
  EXPECT_EQ(rebuild_background(page, image::Plane(page.width, page.height, 0.3f)).data, page.data);
}

// A 12 x 12 hole with a three-pixel halo (the fringe of the old ink) on a flat card:
// the feather decides how much of the halo is replaced, and never partly.
TEST(RebuildBackground, FeatherGrowsTheHoleByItsRule) {
  ColorPlane page = testing::card(80, 60, {240, 240, 240});
  const Rect hole_rect{30, 20, 42, 32};
  testing::fill_rect(page, Rect{27, 17, 45, 35}, {180, 180, 180});
  testing::fill_rect(page, hole_rect, {20, 20, 20});
  Mask hole(80, 60);
  for (int y = hole_rect.y0; y < hole_rect.y1; ++y) {
    for (int x = hole_rect.x0; x < hole_rect.x1; ++x) hole.set(x, y, true);
  }
  struct Case {
    double feather;
    int halo_left;  // halo pixels still at 180, counted as rings 1..3 around the hole
  };
  for (const Case c : {Case{0.0, 3}, Case{1.0, 1}, Case{1.2, 0}}) {
    SCOPED_TRACE(c.feather);
    const ColorPlane out = rebuild_background(page, hole, c.feather);
    for (int y = 0; y < 60; ++y) {
      for (int x = 0; x < 80; ++x) {
        const int ring = std::max({hole_rect.x0 - x, x - (hole_rect.x1 - 1), hole_rect.y0 - y,
                                   y - (hole_rect.y1 - 1), 0});
        const bool kept_halo = ring >= 1 && ring <= 3 && ring > 3 - c.halo_left;
        const float want = kept_halo ? 180.f : 240.f;
        ASSERT_NEAR(out.px(x, y)[0], want, 0.01) << x << "," << y;
      }
    }
  }
}

TEST(RebuildBackground, SoftMaskIsReadAsWeightsInEitherScale) {
  const ColorPlane clean = flat_card();
  ColorPlane page = clean;
  testing::draw_text(page, "SALE", testing::kLatinBoldFont, 40, {200, 30, 30}, 50, 30);
  const Mask hard = dilate(differing(page, clean), 3, 2);
  image::Plane unit(page.width, page.height), bytes(page.width, page.height);
  for (size_t i = 0; i < hard.data.size(); ++i) {
    unit.data[i] = hard.data[i] ? 1.f : 0.f;
    bytes.data[i] = hard.data[i] ? 255.f : 0.f;
  }
  const ColorPlane want = rebuild_background(page, hard);
  EXPECT_EQ(rebuild_background(page, unit).data, want.data);
  EXPECT_EQ(rebuild_background(page, bytes).data, want.data);

  // Partial weights blend; weights at or below 0.4 are not filled at all.
  for (size_t i = 0; i < unit.data.size(); ++i) unit.data[i] *= 0.5f;
  const ColorPlane half = rebuild_background(page, unit);
  for (size_t i = 0; i < hard.data.size(); ++i) {
    if (!hard.data[i]) continue;
    for (int c = 0; c < 3; ++c) {
      EXPECT_FLOAT_EQ(half.data[i * 3 + c],
                      0.5f * page.data[i * 3 + c] + 0.5f * want.data[i * 3 + c]);
    }
  }
  for (float& v : unit.data) v *= 0.8f;  // 0.4
  EXPECT_EQ(rebuild_background(page, unit).data, page.data);
}

TEST(RebuildBackground, HoleAtTheLeftEdgeIsFilledFromTheRight) {
  ColorPlane page = testing::card(120, 40, {90, 160, 220});
  testing::fill_rect(page, Rect{0, 10, 30, 30}, {10, 10, 10});
  Mask hole(120, 40);
  for (int y = 10; y < 30; ++y) {
    for (int x = 0; x < 30; ++x) hole.set(x, y, true);
  }
  FillMethod method;
  const ColorPlane out = rebuild_background(page, hole, 0.0, &method);
  EXPECT_EQ(method, FillMethod::kBand);
  EXPECT_EQ(out.data, testing::card(120, 40, {90, 160, 220}).data);
}

TEST(RebuildBackground, HoleOverAlmostEverythingHasNoBaseAndDiffuses) {
  const ColorPlane page = graded_capsule();
  Mask hole(page.width, page.height, true);
  hole.set(0, 0, false);
  hole.set(1, 0, false);
  EXPECT_FALSE(ring_ground_stats(page, hole));
  FillMethod method;
  rebuild_background(page, hole, 0.0, &method);
  EXPECT_EQ(method, FillMethod::kDiffusion);
}

TEST(RingGroundStats, SkipsTheFringeAndMeasuresTheSpread) {
  ColorPlane page = testing::card(60, 60, {200, 100, 50});
  testing::fill_rect(page, Rect{19, 19, 41, 41}, {0, 0, 0});  // one-pixel fringe, never sampled
  Mask hole(60, 60);
  for (int y = 20; y < 40; ++y) {
    for (int x = 20; x < 40; ++x) hole.set(x, y, true);
  }
  std::optional<GroundStats> g = ring_ground_stats(page, hole);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->base, (std::array<float, 3>{200, 100, 50}));
  EXPECT_EQ(g->mad, 0.0);
}

}  // namespace
}  // namespace app::text_toolkit
