#include "app/text_toolkit/bitmap_cv.h"

#include <algorithm>
#include <deque>
#include <random>

#include <gtest/gtest.h>

#include "app/text_toolkit/detail/backgrounds.h"
#include "app/text_toolkit/stats.h"
#include "fixtures.h"

namespace app::text_toolkit {
namespace {

using testing::card;
using testing::draw_text;
using testing::kLatinFont;

Mask mask_from(const std::vector<std::string>& rows) {
  Mask m(int(rows[0].size()), int(rows.size()));
  for (int y = 0; y < m.height; ++y) {
    for (int x = 0; x < m.width; ++x) m.set(x, y, rows[y][x] == '#');
  }
  return m;
}

// ---- dilate -----------------------------------------------------------------

TEST(Dilate, SizeAndIterationsFollowTheKernelRule) {
  Mask m(9, 9);
  m.set(4, 4, true);
  EXPECT_EQ(dilate(m, 3, 1).count(), 9u);
  EXPECT_EQ(dilate(m, 2, 1).data, dilate(m, 3, 1).data);  // size 2 runs as 3
  EXPECT_EQ(dilate(m, 3, 0).data, dilate(m, 3, 1).data);  // iterations 0 runs once
  EXPECT_EQ(dilate(m, 3, 2).count(), 25u);
  EXPECT_EQ(dilate(m, 5, 1).data, dilate(m, 3, 2).data);
  EXPECT_EQ(dilate(Mask(9, 9), 3, 3).count(), 0u);
}

// ---- connected components ---------------------------------------------------------

TEST(Components, CornerContactDoesNotJoin) {
  const Mask m = mask_from({"#.", ".#"});
  const auto comps = connected_components(m);
  ASSERT_EQ(comps.size(), 2u);
  EXPECT_EQ(comps[0], (Component{1, Rect{0, 0, 1, 1}, 1}));
  EXPECT_EQ(comps[1], (Component{2, Rect{1, 1, 2, 2}, 1}));
}

TEST(Components, EmptyMaskGivesNoComponentsAndZeroPlane) {
  const Mask m(6, 4);
  EXPECT_TRUE(connected_components(m).empty());
  const ComponentMap cm = components_with_map(m);
  EXPECT_TRUE(cm.components.empty());
  ASSERT_EQ(cm.labels.data.size(), 24u);
  EXPECT_TRUE(
      std::all_of(cm.labels.data.begin(), cm.labels.data.end(), [](int32_t v) { return v == 0; }));
}

TEST(Components, LabelsFollowFirstPixelOrderAndSortIsStable) {
  // A "U" whose arms meet only at the bottom row: two provisional labels are merged.
  const Mask m = mask_from({
      "#.#..##",
      "#.#..##",
      "###....",
      ".....#.",
  });
  const ComponentMap cm = components_with_map(m);
  ASSERT_EQ(cm.components.size(), 3u);
  EXPECT_EQ(cm.components[0], (Component{1, Rect{0, 0, 3, 3}, 7}));
  EXPECT_EQ(cm.components[1], (Component{2, Rect{5, 0, 7, 2}, 4}));
  EXPECT_EQ(cm.components[2], (Component{3, Rect{5, 3, 6, 4}, 1}));
  EXPECT_EQ(cm.labels.at(2, 0), 1);
  EXPECT_EQ(cm.labels.at(6, 1), 2);

  // Equal counts keep raster order.
  const auto ties = connected_components(mask_from({"#.#.#", ".....", "#...#"}));
  ASSERT_EQ(ties.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ties[i].label, i + 1);
}

TEST(Components, SmallComponentsAreDroppedFromListAndPlane) {
  const Mask m = mask_from({"##..#", "##...", "....#"});
  const ComponentMap cm = components_with_map(m, 2);
  ASSERT_EQ(cm.components.size(), 1u);
  EXPECT_EQ(cm.components[0].label, 1);
  EXPECT_EQ(cm.labels.at(4, 0), 0);
  EXPECT_EQ(cm.labels.at(4, 2), 0);
  EXPECT_EQ(cm.labels.at(1, 1), 1);
  // Kept components keep their numbers, so gaps appear.
  const ComponentMap gaps = components_with_map(mask_from({"#.##", "..##"}), 2);
  ASSERT_EQ(gaps.components.size(), 1u);
  EXPECT_EQ(gaps.components[0].label, 2);
  EXPECT_EQ(gaps.labels.at(0, 0), 0);
}

// Flood fill in raster order of first pixels: the same numbering by a different method.
LabelPlane flood_reference(const Mask& m) {
  LabelPlane out(m.width, m.height);
  int next = 0;
  for (int y = 0; y < m.height; ++y) {
    for (int x = 0; x < m.width; ++x) {
      if (!m.at(x, y) || out.at(x, y)) continue;
      ++next;
      std::deque<std::pair<int, int>> q{{x, y}};
      out.data[size_t(y) * m.width + x] = next;
      while (!q.empty()) {
        auto [cx, cy] = q.front();
        q.pop_front();
        const int dx[] = {1, -1, 0, 0}, dy[] = {0, 0, 1, -1};
        for (int k = 0; k < 4; ++k) {
          const int nx = cx + dx[k], ny = cy + dy[k];
          if (nx < 0 || ny < 0 || nx >= m.width || ny >= m.height) continue;
          if (!m.at(nx, ny) || out.at(nx, ny)) continue;
          out.data[size_t(ny) * m.width + nx] = next;
          q.push_back({nx, ny});
        }
      }
    }
  }
  return out;
}

TEST(Components, UnionFindAgreesWithFloodFillOnRandomMasks) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    Mask m(37, 23);
    std::bernoulli_distribution on(trial % 2 ? 0.55 : 0.35);
    for (auto& v : m.data) v = on(rng) ? 1 : 0;
    const ComponentMap cm = components_with_map(m);
    EXPECT_EQ(cm.labels.data, flood_reference(m).data) << trial;
    for (size_t i = 1; i < cm.components.size(); ++i) {
      const Component& a = cm.components[i - 1];
      const Component& b = cm.components[i];
      EXPECT_TRUE(a.pixels > b.pixels || (a.pixels == b.pixels && a.label < b.label));
    }
  }
}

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

// ---- ground estimates -------------------------------------------------------------

TEST(SeparableMax, LargeWindowsRunReducedAsPlanned) {
  const std::pair<int, detail::MaxFilterPlan> cases[] = {
      {5, {1, 5}},    {41, {1, 41}},  {43, {2, 21}},  {83, {2, 41}},  {85, {4, 21}},
      {131, {4, 33}}, {333, {8, 41}}, {335, {8, 41}}, {337, {16, 21}}};
  for (auto [k, want] : cases) {
    const detail::MaxFilterPlan got = detail::plan_max_filter(k);
    EXPECT_EQ(got.step, want.step) << k;
    EXPECT_EQ(got.window, want.window) << k;
  }
}

image::Plane random_plane(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> v(0, 255);
  image::Plane p(w, h);
  for (float& x : p.data) x = float(v(rng));
  return p;
}

// Square maximum by brute force with clamped (edge-replicated) coordinates.
image::Plane direct_square_max(const image::Plane& p, int window) {
  const int r = window / 2;
  image::Plane out(p.width, p.height);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      float m = 0.f;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          m = std::max(
              m, p.at(std::clamp(x + dx, 0, p.width - 1), std::clamp(y + dy, 0, p.height - 1)));
        }
      }
      out.at(x, y) = m;
    }
  }
  return out;
}

TEST(SeparableMax, SmallWindowEqualsSquareMaximumWithEdgeReplication) {
  const image::Plane p = random_plane(23, 17, 3);
  EXPECT_EQ(detail::separable_max_filter(p, 7).data, direct_square_max(p, 7).data);
  EXPECT_EQ(detail::separable_max_filter(p, 6).data, direct_square_max(p, 7).data);
}

TEST(SeparableMax, Window131RunsAs33SamplesOnAQuarterPlane) {
  const image::Plane p = random_plane(150, 141, 5);
  image::Plane quarter((150 + 3) / 4, (141 + 3) / 4);
  for (int y = 0; y < quarter.height; ++y) {
    for (int x = 0; x < quarter.width; ++x) quarter.at(x, y) = p.at(4 * x, 4 * y);
  }
  const image::Plane want =
      image::resize(direct_square_max(quarter, 33), 150, 141, image::Filter::kBilinear);
  const image::Plane got = detail::separable_max_filter(p, 131);
  ASSERT_EQ(got.width, 150);
  ASSERT_EQ(got.height, 141);
  EXPECT_EQ(got.data, want.data);
}

TEST(TiledMedian, TilesAreMediansOfEdgeReplicatedBlocks) {
  image::Plane p(20, 17);
  for (int y = 0; y < 17; ++y) {
    for (int x = 0; x < 20; ++x) p.at(x, y) = float((x * 7 + y * 13) % 101);
  }
  const image::Plane grid = detail::tile_medians(p, 16);
  ASSERT_EQ(grid.width, 2);
  ASSERT_EQ(grid.height, 2);
  for (int ty = 0; ty < 2; ++ty) {
    for (int tx = 0; tx < 2; ++tx) {
      std::vector<float> v;
      for (int dy = 0; dy < 16; ++dy) {
        for (int dx = 0; dx < 16; ++dx) {
          v.push_back(p.at(std::min(tx * 16 + dx, 19), std::min(ty * 16 + dy, 16)));
        }
      }
      EXPECT_FLOAT_EQ(grid.at(tx, ty), float(median(v))) << tx << "," << ty;
    }
  }
  // One tile gives a constant plane; a single row is its own background.
  const image::Plane one = detail::tiled_median_background(image::crop(p, 0, 0, 16, 16));
  EXPECT_TRUE(
      std::all_of(one.data.begin(), one.data.end(), [&](float v) { return v == one.data[0]; }));
  image::Plane shifted = p;  // not grey levels: the general median
  for (float& v : shifted.data) v += 0.25f;
  const image::Plane shifted_grid = detail::tile_medians(shifted, 16);
  for (size_t i = 0; i < grid.data.size(); ++i) {
    EXPECT_FLOAT_EQ(shifted_grid.data[i], grid.data[i] + 0.25f);
  }
  const image::Plane row = image::crop(p, 0, 0, 20, 1);
  EXPECT_EQ(detail::tiled_median_background(row).data, row.data);
}

// The opposite-ground mask pixel by pixel, as the deep-ground rule reads.
Mask reference_opposite_mask(const image::Plane& p, Polarity main) {
  Mask deep(p.width, p.height);
  if (p.width >= 16 && p.height >= 16) {
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        std::vector<float> v;
        for (int dy = 0; dy < 16; ++dy) {
          for (int dx = 0; dx < 16; ++dx) {
            v.push_back(p.at(std::min(x / 16 * 16 + dx, p.width - 1),
                             std::min(y / 16 * 16 + dy, p.height - 1)));
          }
        }
        deep.set(x, y, median(v) < 150);
      }
    }
  }
  Mask out(p.width, p.height);
  for (size_t i = 0; i < out.data.size(); ++i) {
    out.data[i] = (main == Polarity::kDark) == bool(deep.data[i]);
  }
  return out;
}

TEST(OppositeGround, TileLabellingEqualsPixelLabelling) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> dark(0, 1);
  for (auto [w, h] :
       {std::pair{83, 61}, std::pair{40, 12}, std::pair{16, 16}, std::pair{130, 97}}) {
    image::Plane p(w, h);
    for (int ty = 0; ty < (h + 15) / 16; ++ty) {
      for (int tx = 0; tx < (w + 15) / 16; ++tx) {
        const float level = dark(rng) ? 60.f : 220.f;
        for (int y = ty * 16; y < std::min(h, ty * 16 + 16); ++y) {
          for (int x = tx * 16; x < std::min(w, tx * 16 + 16); ++x) p.at(x, y) = level;
        }
      }
    }
    for (Polarity pol : {Polarity::kDark, Polarity::kLight}) {
      for (long long min_pixels : {1LL, 64LL, 300LL}) {
        EXPECT_EQ(detail::opposite_ground_components(p, pol, min_pixels),
                  connected_components(reference_opposite_mask(p, pol), min_pixels))
            << w << "x" << h << " " << polarity_name(pol) << " " << min_pixels;
      }
    }
  }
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
