#include "app/text_toolkit/bitmap_cv.h"

#include <algorithm>
#include <array>
#include <random>

#include <gtest/gtest.h>

#include "app/text_toolkit/detail/backgrounds.h"
#include "app/text_toolkit/stats.h"

namespace app::text_toolkit {
namespace {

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

TEST(TiledMedian, PathForKnownLevelsGivesTheSameGrid) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> level(0, 255);
  for (const auto [w, h, tile] : {std::array{20, 17, 16}, {37, 50, 16}, {9, 9, 4}, {64, 5, 3}}) {
    image::Plane p(w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) p.at(x, y) = x < w / 2 ? 200.f : float(level(rng));
    }
    p.at(0, 0) = -0.f;  // a zero of either sign is level 0
    EXPECT_EQ(detail::tile_medians(p, tile, true).data, detail::tile_medians(p, tile).data)
        << w << "x" << h << " tile " << tile;
  }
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

// Tiles whose values straddle the limit, with as many below it as above (the median is
// then the mean of the two middle values): the counting path for whole levels agrees.
TEST(OppositeGround, KnownLevelsPathAgreesOnMixedTiles) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, 4), low(100, 149), high(150, 200), pos(0, 255);
  for (auto [w, h] : {std::pair{83, 61}, std::pair{64, 48}, std::pair{130, 97}}) {
    image::Plane p(w, h);
    for (int ty = 0; ty < (h + 15) / 16; ++ty) {
      for (int tx = 0; tx < (w + 15) / 16; ++tx) {
        const int kind = pick(rng);
        const float lo = kind == 0 ? 149.f : float(low(rng));
        const float hi = kind == 0 ? 150.f : float(high(rng));
        const int n_below = kind == 4 ? pos(rng) : 126 + kind;  // 126..129 or any
        for (int i = 0; i < 256; ++i) {
          const int x = tx * 16 + i % 16, y = ty * 16 + i / 16;
          if (x < w && y < h) p.at(x, y) = i < n_below ? lo : hi;
        }
      }
    }
    for (Polarity pol : {Polarity::kDark, Polarity::kLight}) {
      EXPECT_EQ(detail::opposite_ground_components(p, pol, 1, true),
                detail::opposite_ground_components(p, pol, 1, false))
          << w << "x" << h << " " << polarity_name(pol);
      EXPECT_EQ(detail::opposite_ground_components(p, pol, 1, true),
                connected_components(reference_opposite_mask(p, pol), 1));
    }
  }
}

}  // namespace
}  // namespace app::text_toolkit
