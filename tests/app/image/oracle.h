// The reference imaging library as a test oracle: jobs are collected, run by one
// interpreter start, and their raw results read back.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/image/detail/cpu.h"

#include "app/image/image.h"
#include "support/process.h"

namespace imagetest {

// PIL mode of an image: "L", "RGB" or "RGBA" by channel count.
std::string pil_mode(const app::image::Image& img);

class Oracle {
 public:
  // Adds a job; `inputs` become "in", "in2", ... Returns its index.
  size_t add(nlohmann::json job, const std::vector<const app::image::Image*>& inputs);
  size_t add(nlohmann::json job, const app::image::Plane& input);
  // Adds a job on an encoded file written as is.
  size_t add_file(nlohmann::json job, const std::string& bytes);
  // Runs every job added; fails the current test on error.
  void run();
  app::image::Image image(size_t i) const;  // result as 8-bit image
  app::image::Plane plane(size_t i) const;  // result of a mode "F" job
  std::string saved_file(size_t i) const;   // bytes a "save" job wrote

 private:
  std::string file(size_t i, const std::string& key) const;
  testsupport::TempDir dir_;
  nlohmann::json jobs_ = nlohmann::json::array();
};

// Largest absolute difference; -1 when sizes or channel counts differ.
int max_abs_diff(const app::image::Image& a, const app::image::Image& b);
double max_abs_diff(const app::image::Plane& a, const app::image::Plane& b);

// Deterministic test content: noise mixed with gradients and a hard edge.
app::image::Image test_image(int w, int h, int channels, unsigned seed = 1);
app::image::Plane test_plane(int w, int h, unsigned seed = 1);

// Runs each case through the vectorised and the portable kernel builds.
class BothKernels : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { app::image::detail::set_simd_allowed(GetParam()); }
  void TearDown() override { app::image::detail::set_simd_allowed(true); }
};
#define IMAGETEST_BOTH_KERNELS(suite)                                    \
  INSTANTIATE_TEST_SUITE_P(Kernels, suite, testing::Values(true, false), \
                           [](const auto& info) { return info.param ? "simd" : "portable"; })

}  // namespace imagetest
