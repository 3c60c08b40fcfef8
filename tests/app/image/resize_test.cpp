// resize() against the reference library for every filter, channel layout and a table of
// enlargements and reductions.
#include <gtest/gtest.h>

#include "app/common/error.h"
#include "app/image/image.h"
#include "oracle.h"

namespace {

using app::image::Filter;
using app::image::Image;
using app::image::Plane;

struct FilterName {
  Filter filter;
  const char* name;
};
constexpr FilterName kFilters[] = {{Filter::kNearest, "nearest"},
                                   {Filter::kBox, "box"},
                                   {Filter::kBilinear, "bilinear"},
                                   {Filter::kBicubic, "bicubic"},
                                   {Filter::kLanczos, "lanczos"}};

struct SizeCase {
  int w0, h0, w1, h1;
  const char* what;
};
constexpr SizeCase kSizes[] = {
    {37, 23, 80, 51, "enlarge"},        {100, 80, 50, 40, "reduce by 2"},
    {370, 185, 100, 50, "reduce 3.7"},  {400, 300, 40, 30, "reduce by 10"},
    {120, 90, 47, 133, "non-square"},   {64, 48, 64, 17, "vertical only"},
    {64, 48, 9, 48, "horizontal only"}, {5, 3, 1, 1, "to one pixel"},
};

class ResizeBothKernels : public imagetest::BothKernels {};
IMAGETEST_BOTH_KERNELS(ResizeBothKernels);

TEST_P(ResizeBothKernels, MatchesReferenceForEveryFilterSizeAndLayout) {
  imagetest::Oracle oracle;
  struct Ours {
    Image img;
    std::string label;
  };
  std::vector<Ours> ours;
  std::vector<Image> inputs;
  for (const int channels : {1, 3, 4}) {
    for (const SizeCase& s : kSizes) {
      inputs.push_back(imagetest::test_image(s.w0, s.h0, channels, unsigned(s.w0 + channels)));
    }
  }
  size_t n = 0;
  for (const int channels : {1, 3, 4}) {
    for (const SizeCase& s : kSizes) {
      const Image& in = inputs[n++];
      for (const FilterName& f : kFilters) {
        oracle.add({{"op", "resize"}, {"w", s.w1}, {"h", s.h1}, {"filter", f.name}}, {&in});
        ours.push_back(
            {app::image::resize(in, s.w1, s.h1, f.filter),
             std::string(s.what) + " " + f.name + " channels=" + std::to_string(channels)});
      }
    }
  }
  oracle.run();
  for (size_t i = 0; i < ours.size(); ++i) {
    const int d = imagetest::max_abs_diff(ours[i].img, oracle.image(i));
    EXPECT_GE(d, 0) << ours[i].label;
    EXPECT_LE(d, 1) << ours[i].label;
  }
}

TEST_P(ResizeBothKernels, FloatPlanesMatchReference) {
  imagetest::Oracle oracle;
  std::vector<Plane> ours;
  std::vector<std::string> labels;
  for (const SizeCase& s : kSizes) {
    const Plane in = imagetest::test_plane(s.w0, s.h0, unsigned(s.h0));
    for (const FilterName& f : kFilters) {
      oracle.add({{"op", "resize"}, {"w", s.w1}, {"h", s.h1}, {"filter", f.name}}, in);
      ours.push_back(app::image::resize(in, s.w1, s.h1, f.filter));
      labels.push_back(std::string(s.what) + " " + f.name);
    }
  }
  oracle.run();
  for (size_t i = 0; i < ours.size(); ++i) {
    const double d = imagetest::max_abs_diff(ours[i], oracle.plane(i));
    EXPECT_GE(d, 0) << labels[i];
    EXPECT_LE(d, 1e-3) << labels[i];
  }
}

TEST_P(ResizeBothKernels, BandsOnSeveralThreadsGiveTheSameResult) {
  constexpr SizeCase kLarge[] = {{1000, 700, 333, 241, "reduce"},
                                 {300, 200, 1201, 803, "enlarge"},
                                 {640, 480, 640, 97, "vertical only"},
                                 {640, 480, 97, 480, "horizontal only"}};
  for (const int channels : {1, 3, 4}) {
    for (const SizeCase& s : kLarge) {
      const Image in = imagetest::test_image(s.w0, s.h0, channels, unsigned(s.h1 + channels));
      for (const FilterName& f : kFilters) {
        const Image one = app::image::resize(in, s.w1, s.h1, f.filter);
        for (const int threads : {3, 7}) {
          EXPECT_EQ(app::image::resize(in, s.w1, s.h1, f.filter, threads).pixels, one.pixels)
              << s.what << " " << f.name << " channels=" << channels << " threads=" << threads;
        }
      }
    }
  }
}

TEST(Resize, SameSizeIsIdentityAndConstantStaysConstant) {
  const Image in = imagetest::test_image(31, 17, 3);
  for (const FilterName& f : kFilters) {
    EXPECT_EQ(app::image::resize(in, 31, 17, f.filter).pixels, in.pixels) << f.name;
    const Image flat(40, 30, 1, 77);
    const Image out = app::image::resize(flat, 13, 71, f.filter);
    EXPECT_EQ(out.pixels, app::image::PixelBuffer(13 * 71, 77)) << f.name;
  }
}

TEST(Resize, RejectsEmptyTargets) {
  const Image in(4, 4, 1);
  EXPECT_THROW(app::image::resize(in, 0, 4, Filter::kLanczos), app::AppError);
  EXPECT_THROW(app::image::resize(Image(), 4, 4, Filter::kBox), app::AppError);
}

}  // namespace
