#include "app/size_rules/size_rules.h"

#include <gtest/gtest.h>

namespace app::size_rules {
namespace {

TEST(Align, MultiplesOfSixteen) {
  struct Case {
    double value;
    int up, down, ceil;
  };
  const Case cases[] = {
      {1000, 992, 992, 1008},     {8, 16, 16, 16},  // never below 16
      {24, 32, 16, 32},                             // half: even multiple count
      {40, 32, 32, 48},           {56, 64, 48, 64}, {1024, 1024, 1024, 1024},
      {1024.5, 1024, 1024, 1040}, {0, 16, 16, 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_align_up(c.value), c.up) << c.value;
    EXPECT_EQ(_align_down(c.value), c.down) << c.value;
    EXPECT_EQ(_align_ceil(c.value), c.ceil) << c.value;
  }
}

TEST(NormalizeImage2Size, TextCases) {
  struct Case {
    const char* size;
    const char* expected;
  };
  const Case cases[] = {
      {"auto", "auto"},           {"", "auto"},
      {"  AUTO ", "auto"},        {"abc", "auto"},
      {"0x100", "auto"},          {"-5x100", "auto"},
      {"1x2x3", "auto"},          {"x100", "auto"},
      {"1024x1024", "1024x1024"}, {"300x200", "768x512"},
      {"5000x1000", "2800x1000"}, {"100x1000", "512x1434"},
      {"8000x8000", "4096x4096"}, {"1x1", "512x512"},
      {"2×3", "512x768"},         {" 1024 X 1536 ", "1024x1536"},
      {"1537x1024", "1537x1024"},  // legal sizes go out unaligned
      {"nanx100", "auto"},        {"infx100", "auto"},
      {"1e400x5", "auto"},        {"5e-324x1", "auto"},  // beyond double / cannot be scaled
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_image2_size(c.size), c.expected) << c.size;
}

TEST(NormalizeImage2Size, PairAndLimits) {
  EXPECT_EQ(normalize_image2_size(300.0, 200.0), "768x512");
  EXPECT_EQ(normalize_image2_size(0.0, 10.0), "auto");
  EXPECT_EQ(normalize_image2_size("3000x1000", 2048, 512), "2048x731");
  EXPECT_EQ(normalize_image2_size("1000x1000", 4096, 1024), "1024x1024");
  // Halves round to even.
  EXPECT_EQ(normalize_image2_size("1024.5x1024"), "1024x1024");
  EXPECT_EQ(normalize_image2_size("1025.5x1024"), "1026x1024");
}

TEST(FinalizeLegalSize, Steps) {
  struct Case {
    double w, h;
    int min_short;
    std::pair<int, int> expected;
  };
  const Case cases[] = {
      {1024, 1024, 512, {1024, 1024}}, {4000, 4000, 512, {2880, 2880}},  // pixel ceiling
      {800, 800, 512, {816, 816}},                                       // pixel floor
      {1440, 400, 512, {1840, 672}},  // short-side floor, then ratio guard
      {1000, 300, 512, {1664, 608}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_finalize_legal_size(c.w, c.h, c.min_short), c.expected) << c.w << "x" << c.h;
  }
}

TEST(LayerSplitGenerationSize, Cases) {
  struct Case {
    double w, h;
    const char* expected;
  };
  const Case cases[] = {
      {100, 100, "816x816"},   {500, 500, "2880x2880"},  {4000, 4000, "2880x2880"},
      {600, 400, "3072x2048"}, {3000, 200, "3072x1104"}, {5000, 100, "2240x800"},
      {200, 50, "1440x528"},   {0, 10, "auto"},          {-1, 10, "auto"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layer_split_generation_size(c.w, c.h), c.expected) << c.w << "x" << c.h;
  }
  // Without an upscale limit the box is lifted all the way to the target.
  EXPECT_EQ(layer_split_generation_size(100, 100, 3072, 512, 4096, 0), "2880x2880");
}

TEST(OutpaintPreset, Lookup) {
  EXPECT_EQ(outpaint_preset("2k", "1:1"), std::make_pair(2048, 2048));
  EXPECT_EQ(outpaint_preset("1K", "16:9"), std::make_pair(1920, 1088));
  EXPECT_EQ(outpaint_preset("4K", "2:3"), std::make_pair(2304, 3456));
  EXPECT_EQ(outpaint_preset("2K", "21:9"), std::nullopt);
  EXPECT_EQ(outpaint_preset("8K", "1:1"), std::nullopt);
  std::string order;
  for (const auto& p : OUTPAINT_SIZE_PRESETS) order += std::string(p.ratio) + " ";
  EXPECT_EQ(order, "1:1 4:3 3:4 16:9 9:16 3:2 2:3 ");
  // Every preset is itself a legal size.
  for (const auto& p : OUTPAINT_SIZE_PRESETS) {
    for (auto size : {p.k1, p.k2, p.k4}) {
      EXPECT_EQ(_finalize_legal_size(size.first, size.second), size) << p.ratio;
    }
  }
}

}  // namespace
}  // namespace app::size_rules
