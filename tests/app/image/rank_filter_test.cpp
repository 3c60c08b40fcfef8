// Rank filters against the reference library's MaxFilter, MinFilter and MedianFilter,
// whose borders replicate the edge pixels.
#include <gtest/gtest.h>

#include "app/image/image.h"
#include "oracle.h"

namespace {

using app::image::Image;
using app::image::Plane;

class RankBothKernels : public imagetest::BothKernels {};
IMAGETEST_BOTH_KERNELS(RankBothKernels);

TEST_P(RankBothKernels, MatchesReferenceForSizesAndLayouts) {
  imagetest::Oracle oracle;
  std::vector<Image> ours;
  std::vector<std::string> labels;
  const Image grey = imagetest::test_image(53, 41, 1, 7);
  const Image rgb = imagetest::test_image(47, 29, 3, 8);
  const Image tiny = imagetest::test_image(2, 3, 1, 9);  // window larger than the image
  for (const Image* in : {&grey, &rgb, &tiny}) {
    for (const int size : {3, 5, 9, 15, 23, 31}) {
      for (const char* op : {"max", "min", "median"}) {
        oracle.add({{"op", op}, {"size", size}}, {in});
        const std::string o = op;
        ours.push_back(o == "max"   ? app::image::max_filter(*in, size)
                       : o == "min" ? app::image::min_filter(*in, size)
                                    : app::image::median_filter(*in, size));
        labels.push_back(o + " size=" + std::to_string(size) + " " + std::to_string(in->width) +
                         "x" + std::to_string(in->height) + "x" + std::to_string(in->channels));
      }
    }
  }
  oracle.run();
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(imagetest::max_abs_diff(ours[i], oracle.image(i)), 0) << labels[i];
  }
}

TEST_P(RankBothKernels, FloatPlanesMatchReference) {
  imagetest::Oracle oracle;
  const Plane in = imagetest::test_plane(45, 38, 3);
  std::vector<Plane> ours;
  for (const int size : {3, 7, 25}) {
    oracle.add({{"op", "max"}, {"size", size}}, in);
    ours.push_back(app::image::max_filter(in, size));
    oracle.add({{"op", "min"}, {"size", size}}, in);
    ours.push_back(app::image::min_filter(in, size));
  }
  oracle.run();
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(imagetest::max_abs_diff(ours[i], oracle.plane(i)), 0.0) << i;
  }
}

TEST_P(RankBothKernels, MedianInBandsIsTheSameAsOnOneThread) {
  for (const int channels : {1, 4}) {
    const Image in = imagetest::test_image(61, 97, channels, 11);
    const Image one = app::image::median_filter(in, 3);
    for (const int threads : {2, 5, 64}) {
      EXPECT_EQ(app::image::median_filter(in, 3, threads).pixels, one.pixels)
          << channels << " channels, " << threads << " threads";
    }
  }
}

TEST(RankFilter, EvenAndTooSmallSizesBecomeOdd) {
  const Image in = imagetest::test_image(20, 20, 1);
  EXPECT_EQ(app::image::max_filter(in, 2).pixels, app::image::max_filter(in, 3).pixels);
  EXPECT_EQ(app::image::median_filter(in, 0).pixels, in.pixels);
  EXPECT_EQ(app::image::min_filter(in, 1).pixels, in.pixels);
}

}  // namespace
