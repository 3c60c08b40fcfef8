// Grey conversion, premultiplication, paste and compositing against the reference library;
// crop and plane conversions by their contracts.
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "app/common/error.h"
#include "app/image/image.h"
#include "oracle.h"

namespace {

using app::image::Image;
using app::image::Plane;

class ConvertBothKernels : public imagetest::BothKernels {};
IMAGETEST_BOTH_KERNELS(ConvertBothKernels);

TEST_P(ConvertBothKernels, GreyPremultiplyPasteAndCompositeMatchReference) {
  imagetest::Oracle oracle;
  std::vector<Image> ours;
  std::vector<std::string> labels;
  // Every RGB value pattern with a varied alpha channel.
  const Image rgba = imagetest::test_image(256, 64, 4, 11);
  const Image rgb = app::image::to_rgb(rgba);
  const Image top = imagetest::test_image(100, 30, 4, 12);
  const Image mask = imagetest::test_image(100, 30, 1, 13);
  const Image src3 = app::image::to_rgb(top);

  oracle.add({{"op", "grey"}}, {&rgb});
  ours.push_back(app::image::to_grey(rgb));
  labels.push_back("grey of RGB");
  oracle.add({{"op", "grey"}}, {&rgba});
  ours.push_back(app::image::to_grey(rgba));
  labels.push_back("grey of RGBA");
  oracle.add({{"op", "premultiply"}}, {&rgba});
  ours.push_back(app::image::premultiply(rgba));
  labels.push_back("premultiply");
  oracle.add({{"op", "unpremultiply"}, {"in_mode", "RGBa"}}, {&rgba});
  ours.push_back(app::image::unpremultiply(rgba));
  labels.push_back("unpremultiply");
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{170, 40}, std::pair{-20, -5}}) {
    Image dst = rgba;
    app::image::alpha_composite(dst, top, x, y);
    if (x >= 0 && y >= 0) {  // the reference refuses negative destinations
      oracle.add({{"op", "alpha_composite"}, {"x", x}, {"y", y}}, {&rgba, &top});
      ours.push_back(dst);
      labels.push_back("alpha_composite at " + std::to_string(x));
    }
    Image pasted = rgb;
    app::image::paste(pasted, src3, x, y, &mask);
    oracle.add({{"op", "paste"}, {"x", x}, {"y", y}}, {&rgb, &src3, &mask});
    ours.push_back(pasted);
    labels.push_back("paste with mask at " + std::to_string(x));
  }
  oracle.run();
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(imagetest::max_abs_diff(ours[i], oracle.image(i)), 0) << labels[i];
  }
}

TEST(Convert, ChannelConversionsRoundTrip) {
  const Image grey = imagetest::test_image(9, 7, 1);
  const Image rgb = app::image::to_rgb(grey);
  ASSERT_EQ(rgb.channels, 3);
  EXPECT_EQ(rgb.at(4, 3, 0), grey.at(4, 3));
  EXPECT_EQ(rgb.at(4, 3, 2), grey.at(4, 3));
  EXPECT_EQ(app::image::to_grey(rgb).pixels, grey.pixels);
  const Image rgba = app::image::to_rgba(rgb);
  EXPECT_EQ(rgba.at(8, 6, 3), 255);
  EXPECT_EQ(app::image::to_rgb(rgba).pixels, rgb.pixels);
  EXPECT_EQ(app::image::from_plane(app::image::to_plane(grey)).pixels, grey.pixels);
}

// Every colour once, in rows whose length leaves a tail after each 16-pixel block, on
// both builds of the kernel: the grey of each is 601-2 luma in 16-bit fixed point.
TEST(Convert, GreyOfEveryColourOnBothBuilds) {
  const int w = 4099;
  const int h = (1 << 24) / w + 1;
  Image rgb(w, h, 3);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    const uint32_t v = uint32_t(i) & 0xFFFFFF;
    rgb.pixels[i * 3] = uint8_t(v >> 16);
    rgb.pixels[i * 3 + 1] = uint8_t(v >> 8);
    rgb.pixels[i * 3 + 2] = uint8_t(v);
  }
  for (const bool simd : {true, false}) {
    app::image::detail::set_simd_allowed(simd);
    const Image grey = app::image::to_grey(rgb);
    app::image::detail::set_simd_allowed(true);
    ASSERT_EQ(grey.pixels.size(), size_t(w) * h);
    size_t wrong = 0, first = 0;
    for (size_t i = 0; i < grey.pixels.size(); ++i) {
      const uint32_t r = rgb.pixels[i * 3], g = rgb.pixels[i * 3 + 1], b = rgb.pixels[i * 3 + 2];
      if (grey.pixels[i] != uint8_t((r * 19595 + g * 38470 + b * 7471 + 0x8000) >> 16)) {
        if (!wrong++) first = i;
      }
    }
    EXPECT_EQ(wrong, 0u) << (simd ? "AVX2" : "portable") << " build, first at pixel " << first;
    // The float plane of the colour image is made block by block: the same values.
    app::image::detail::set_simd_allowed(simd);
    const app::image::Plane plane = app::image::to_plane(rgb);
    app::image::detail::set_simd_allowed(true);
    ASSERT_EQ(plane.data.size(), grey.pixels.size());
    size_t differ = 0;
    for (size_t i = 0; i < plane.data.size(); ++i) differ += plane.data[i] != float(grey.pixels[i]);
    EXPECT_EQ(differ, 0u) << (simd ? "AVX2" : "portable") << " build";
  }
}

TEST(Convert, FromPlaneClampsAndRoundsHalvesToEven) {
  Plane p(6, 1);
  p.data = {-3.f, 0.5f, 1.5f, 126.5f, 254.6f, 300.f};
  EXPECT_EQ(app::image::from_plane(p).pixels, (app::image::PixelBuffer{0, 0, 2, 126, 255, 255}));
}

TEST(Convert, CropClampsToTheImage) {
  const Image img = imagetest::test_image(10, 8, 3);
  const Image c = app::image::crop(img, 7, -2, 14, 3);
  ASSERT_EQ(c.width, 3);
  ASSERT_EQ(c.height, 3);
  EXPECT_EQ(c.at(0, 0, 1), img.at(7, 0, 1));
  EXPECT_EQ(c.at(2, 2, 2), img.at(9, 2, 2));
  EXPECT_TRUE(app::image::crop(img, 20, 20, 30, 30).empty());
  const Plane pc = app::image::crop(app::image::to_plane(img), 2, 3, 5, 4);
  EXPECT_EQ(pc.width, 3);
  EXPECT_EQ(pc.height, 1);
}

TEST(Convert, FlattenMixesOntoTheColour) {
  Image px(2, 1, 4);
  px.pixels = {200, 100, 0, 0, 200, 100, 0, 255};
  const Image out = app::image::flatten(px, 10, 20, 30);
  EXPECT_EQ(out.pixels, (app::image::PixelBuffer{10, 20, 30, 200, 100, 0}));
}

TEST(Convert, WithAlphaTakesColourFromTheImageAndAlphaFromThePlane) {
  Image alpha(2, 1, 1);
  alpha.pixels = {7, 250};
  Image grey(2, 1, 1);
  grey.pixels = {10, 20};
  EXPECT_EQ(app::image::with_alpha(grey, alpha).pixels,
            (app::image::PixelBuffer{10, 10, 10, 7, 20, 20, 20, 250}));
  Image rgba(2, 1, 4);
  rgba.pixels = {1, 2, 3, 4, 5, 6, 7, 8};  // its own alpha is dropped
  EXPECT_EQ(app::image::with_alpha(rgba, alpha).pixels,
            (app::image::PixelBuffer{1, 2, 3, 7, 5, 6, 7, 250}));
  EXPECT_THROW(app::image::with_alpha(rgba, Image(1, 1, 1)), app::AppError);

  // Row bands on several threads give the same image.
  const Image big = imagetest::test_image(97, 203, 3, 5);
  const Image mask = imagetest::test_image(97, 203, 1, 6);
  EXPECT_EQ(app::image::with_alpha(big, mask, 5).pixels, app::image::with_alpha(big, mask).pixels);
}

TEST(Convert, MismatchedChannelsAreRefused) {
  Image dst(4, 4, 3);
  EXPECT_THROW(app::image::paste(dst, Image(2, 2, 1), 0, 0), app::AppError);
  EXPECT_THROW(app::image::alpha_composite(dst, Image(2, 2, 4)), app::AppError);
}

}  // namespace

namespace {

TEST(Convert, FillRectIsClippedAndWithAlphaKeepsColour) {
  Image img(4, 3, 4, 9);
  app::image::fill_rect(img, -2, 1, 2, 10, {1, 2, 3, 4});
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const bool inside = x < 2 && y >= 1;
      EXPECT_EQ(img.at(x, y, 0), inside ? 1 : 9) << x << "," << y;
      EXPECT_EQ(img.at(x, y, 3), inside ? 4 : 9);
    }
  app::image::fill_rect(img, 3, 0, 1, 2, {7});  // empty box: nothing changes
  EXPECT_EQ(img.at(2, 0, 0), 9);

  Image rgb(2, 1, 3);
  rgb.pixels = {10, 20, 30, 40, 50, 60};
  Image alpha(2, 1, 1);
  alpha.pixels = {0, 200};
  const Image out = app::image::with_alpha(rgb, alpha);
  EXPECT_EQ(out.pixels, (app::image::PixelBuffer{10, 20, 30, 0, 40, 50, 60, 200}));
  EXPECT_THROW(app::image::with_alpha(rgb, Image(1, 1, 1)), app::AppError);
}

}  // namespace

namespace {

double sum_in_order(const Plane& p) {
  double s = 0.0;
  for (float v : p.data) s += v;
  return s;
}

// The same bits as the plain loop, on planes where the fast order is exact (grounds of
// levels and their bilinear mixes) and where it is not (values of many binades whose sums round,
// huge values, negatives, NaN, infinity), with odd lengths for the tails.
TEST(Convert, OrderedSumEqualsThePlainLoopBitForBit) {
  std::mt19937 rng(11);
  auto plane = [&](int w, int h, auto value) {
    Plane p(w, h);
    for (float& v : p.data) v = value();
    return p;
  };
  std::uniform_real_distribution<float> ground(96.f, 255.f), unit(0.f, 1.f);
  std::vector<std::pair<const char*, Plane>> cases;
  cases.emplace_back("ground", plane(2001, 9, [&] { return ground(rng); }));
  cases.emplace_back("levels", plane(37, 41, [&] { return float(int(ground(rng))); }));
  cases.emplace_back("fractions", plane(1000, 101, [&] { return unit(rng); }));
  // Forty binades: partial sums round, and in another order they round differently.
  cases.emplace_back("binades",
                     plane(1000, 11, [&] { return std::ldexp(ground(rng), -int(rng() % 40)); }));
  cases.emplace_back("one tiny", plane(513, 3, [&] { return ground(rng); }));
  cases.back().second.data[700] = 1e-30f;
  cases.emplace_back("huge", plane(301, 5, [&] { return ground(rng) * 1e30f; }));
  cases.emplace_back("negative", plane(99, 7, [&] { return ground(rng); }));
  cases.back().second.data[5] = -3.5f;
  cases.emplace_back("nan", plane(64, 2, [&] { return ground(rng); }));
  cases.back().second.data[9] = std::numeric_limits<float>::quiet_NaN();
  cases.emplace_back("infinity", plane(64, 2, [&] { return ground(rng); }));
  cases.back().second.data[63] = std::numeric_limits<float>::infinity();
  cases.emplace_back("zeros", plane(15, 3, [] { return -0.f; }));
  cases.emplace_back("empty", Plane());
  for (const auto& [name, p] : cases) {
    const double want = sum_in_order(p);
    const double got = app::image::ordered_sum(p);
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << name << ": " << got << " vs " << want;
  }
}

// The sum gathered row by row while resizing is ordered_sum of the result, and the result
// is the plain resize, on every path of the float resize (nearest, same size, one pass
// either way, both) and for a plane whose sum must fall back to the ordered loop.
TEST(Convert, ResizeWithOrderedSumGivesThePlainResultAndItsSum) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> ground(96.f, 255.f);
  Plane levels(37, 23), signed_values(37, 23);
  for (float& v : levels.data) v = float(int(ground(rng)));
  for (float& v : signed_values.data) v = std::ldexp(ground(rng), -int(rng() % 40)) - 1.f;
  struct Case {
    int w, h;
    app::image::Filter filter;
  };
  const Case cases[] = {
      {90, 50, app::image::Filter::kNearest},    {37, 23, app::image::Filter::kBilinear},
      {37, 61, app::image::Filter::kBilinear},   {80, 23, app::image::Filter::kBilinear},
      {301, 203, app::image::Filter::kBilinear}, {20, 11, app::image::Filter::kBicubic}};
  for (const Plane* src : {&levels, &signed_values}) {
    for (const Case& c : cases) {
      app::image::OrderedSum sum;
      const Plane got = app::image::resize(*src, c.w, c.h, c.filter, sum);
      const Plane want = app::image::resize(*src, c.w, c.h, c.filter);
      EXPECT_EQ(got.data, want.data) << c.w << "x" << c.h;
      const double a = sum.result(got), b = sum_in_order(want);
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << c.w << "x" << c.h << ": " << a << " vs " << b;
    }
  }
}

}  // namespace
