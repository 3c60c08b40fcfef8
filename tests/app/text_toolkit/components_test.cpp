#include "app/text_toolkit/bitmap_cv.h"

#include <algorithm>
#include <deque>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "app/text_toolkit/detail/backgrounds.h"

namespace app::text_toolkit {
namespace {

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

TEST(Dilate, HugeSizesAndIterationsGiveTheSaturatedMask) {
  Mask m(9, 9);
  m.set(4, 4, true);
  EXPECT_EQ(dilate(m, 1000000000, 1).count(), 81u);
  EXPECT_EQ(dilate(m, 3, 1000000000).count(), 81u);
  Mask corner(7, 3);
  corner.set(0, 0, true);
  EXPECT_EQ(dilate(corner, 3, 6).count(), 21u);  // 6 steps reach the far corner
  EXPECT_EQ(dilate(corner, 3, 5).count(), 18u);  // 5 steps leave the last column
  EXPECT_EQ(dilate(corner, 13, 1).data, dilate(corner, 1001, 1).data);
}

TEST(Dilate, FusedInkDilationEqualsDilateOfTheThresholdMask) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> cover(0.f, 1.f);
  for (auto [w, h, density] :
       {std::tuple{1, 1, 0.5f}, {3, 7, 0.1f}, {50, 40, 0.02f}, {64, 9, 0.3f}, {17, 60, 0.0f}}) {
    image::Plane alpha(w, h);
    for (float& v : alpha.data) v = cover(rng) < density ? cover(rng) : 0.f;
    size_t count = 0;
    const image::Image grown = detail::dilated_ink(alpha, 0.28f, count);
    const Mask ink = threshold_mask(alpha, 0.28f);
    EXPECT_EQ(count, ink.count()) << w << "x" << h;
    EXPECT_EQ(std::vector<uint8_t>(grown.pixels.begin(), grown.pixels.end()),
              dilate(ink, 5, 1).data)
        << w << "x" << h;
  }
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

// Rows of long runs (the labelling skips eight bytes at a time) and the same mask as a
// 0/255 image, as detection labels its dilated ink.
TEST(Components, LongRunsAndByteImagesAgreeWithFloodFill) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> len(0, 40);
  for (int trial = 0; trial < 10; ++trial) {
    Mask m(101 + trial, 31);
    for (int y = 0; y < m.height; ++y) {
      bool on = (y + trial) % 3 == 0;
      for (int x = 0; x < m.width;) {
        const int n = len(rng);
        for (int k = 0; k < n && x < m.width; ++k, ++x) m.set(x, y, on);
        on = !on;
      }
    }
    const ComponentMap cm = components_with_map(m);
    EXPECT_EQ(cm.labels.data, flood_reference(m).data) << trial;
    image::Image bytes(m.width, m.height, 1);
    for (size_t k = 0; k < m.data.size(); ++k) bytes.pixels[k] = m.data[k] ? 255 : 0;
    EXPECT_EQ(detail::components_of_bytes(bytes, 3), connected_components(m, 3)) << trial;
  }
}

}  // namespace
}  // namespace app::text_toolkit
