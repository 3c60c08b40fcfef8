// Gaussian blur against a directly computed two-dimensional sampled Gaussian with edge
// replication (wide support, double precision).
#include <gtest/gtest.h>

#include <cmath>

#include "app/image/image.h"
#include "oracle.h"

namespace {

using app::image::Image;
using app::image::Plane;

double direct_blur(const Image& img, int x, int y, int c, double sigma) {
  const int r = int(std::ceil(6 * sigma));
  double sum = 0, wsum = 0;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      const double w = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
      const int sx = std::clamp(x + dx, 0, img.width - 1);
      const int sy = std::clamp(y + dy, 0, img.height - 1);
      sum += w * img.at(sx, sy, c);
      wsum += w;
    }
  }
  return sum / wsum;
}

class BlurBothKernels : public imagetest::BothKernels {};
IMAGETEST_BOTH_KERNELS(BlurBothKernels);

TEST_P(BlurBothKernels, MatchesDirectSampledGaussianWithinOneLevel) {
  const Image img = imagetest::test_image(41, 33, 3, 5);
  for (const double sigma : {0.5, 1.0, 2.5, 6.0}) {
    const Image out = app::image::gaussian_blur(img, sigma);
    int worst = 0;
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        for (int c = 0; c < 3; ++c) {
          const int want = int(std::lround(direct_blur(img, x, y, c, sigma)));
          worst = std::max(worst, std::abs(want - out.at(x, y, c)));
        }
      }
    }
    EXPECT_LE(worst, 1) << "sigma " << sigma;
  }
}

TEST(GaussianBlur, PlaneKeepsMeanAndConstants) {
  const Plane flat(20, 10, 42.5f);
  const Plane out = app::image::gaussian_blur(flat, 3.0);
  for (const float v : out.data) EXPECT_NEAR(v, 42.5f, 1e-3);
  // A single bright pixel spreads symmetrically.
  Plane dot(21, 21, 0.f);
  dot.at(10, 10) = 1000.f;
  const Plane b = app::image::gaussian_blur(dot, 2.0);
  EXPECT_NEAR(b.at(7, 10), b.at(13, 10), 1e-4);
  EXPECT_NEAR(b.at(10, 7), b.at(7, 10), 1e-4);
  EXPECT_GT(b.at(10, 10), b.at(11, 10));
}

TEST(GaussianBlur, ZeroSigmaIsIdentity) {
  const Image img = imagetest::test_image(8, 8, 1);
  EXPECT_EQ(app::image::gaussian_blur(img, 0.0).pixels, img.pixels);
}

}  // namespace
