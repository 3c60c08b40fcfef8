// Layout groups of rendered cards: colour schemes share a group, layouts and pixel sizes
// do not, and unreadable files are left out silently.
#include <fstream>

#include <gtest/gtest.h>

#include "app/batch_edit/batch_edit.h"
#include "cards.h"
#include "support/process.h"

namespace batch_edit_test {
namespace {

using app::batch_edit::group_images;
using app::batch_edit::layout_fingerprint;

TEST(Grouping, LayoutsFallIntoGroupsWhateverTheirColours) {
  testsupport::TempDir dir;
  const std::string d = dir.path() + "/";
  write_card(d + "a1.png", layout_a(kWarm));
  write_card(d + "b1.png", layout_b(kWarm));
  write_card(d + "a2.jpg", layout_a(kCool));
  write_card(d + "b2.png", layout_b(kCool));
  write_card(d + "big.png", layout_a(kWarm, 1.25));  // the same layout, another pixel size
  std::ofstream(d + "broken.png") << "not an image";

  std::vector<std::string> lines;
  const std::vector<std::string> paths{d + "a1.png", d + "b1.png", d + "broken.png",
                                       d + "a2.jpg", d + "b2.png", d + "big.png"};
  const nlohmann::json groups =
      group_images(paths, [&](const std::string& l) { lines.push_back(l); });

  ASSERT_EQ(groups.size(), 3u) << groups.dump(1);
  EXPECT_EQ(groups[0]["id"], "g1");
  EXPECT_EQ(groups[0]["files"], (nlohmann::json{d + "a1.png", d + "a2.jpg"}));
  EXPECT_EQ(groups[0]["names"], (nlohmann::json{"a1.png", "a2.jpg"}));
  EXPECT_EQ(groups[0]["size"], (nlohmann::json{480, 360}));
  EXPECT_EQ(groups[0]["label"], "版式 1（480×360 · 2 张）");
  EXPECT_EQ(groups[1]["files"], (nlohmann::json{d + "b1.png", d + "b2.png"}));
  EXPECT_EQ(groups[2]["files"], (nlohmann::json{d + "big.png"}));
  EXPECT_EQ(groups[2]["label"], "版式 3（600×450 · 1 张）");
  EXPECT_FALSE(groups[0].contains("fingerprint"));

  ASSERT_EQ(lines.size(), 6u);  // one per path, the broken file included
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "读取图片 1/6…");
}

TEST(Grouping, FingerprintComparesEdgesNotColours) {
  const auto warm = layout_fingerprint(to_image(layout_a(kWarm)));
  const auto cool = layout_fingerprint(to_image(layout_a(kCool)));
  const auto other = layout_fingerprint(to_image(layout_b(kWarm)));
  ASSERT_EQ(warm.width, 32);
  ASSERT_EQ(warm.height, 32);
  auto dist = [](const auto& a, const auto& b) {
    double s = 0;
    for (size_t i = 0; i < a.data.size(); ++i)
      s += (a.data[i] - b.data[i]) * (a.data[i] - b.data[i]);
    return s / a.data.size();
  };
  EXPECT_LT(dist(warm, cool), app::batch_edit::GROUP_DISTANCE_LIMIT);
  EXPECT_GT(dist(warm, other), app::batch_edit::GROUP_DISTANCE_LIMIT);
  // First row and column compare with themselves: a flat image is all zeros.
  const auto flat = layout_fingerprint(to_image(card(50, 40, {10, 200, 30})));
  for (float v : flat.data) EXPECT_EQ(v, 0.f);
}

}  // namespace
}  // namespace batch_edit_test
