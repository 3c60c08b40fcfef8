// Coefficient tables of the separable resampling passes, computed the way the reference
// imaging library computes them so that results agree with it level for level.
#pragma once

#include <cstdint>
#include <vector>

#include "app/image/image.h"

namespace app::image::detail {

// For each output position: the first input index, the number of taps and `ksize`
// weights (zero past the taps). Weights of one position sum to 1.
struct KernelTable {
  int ksize = 0;
  std::vector<int> first;       // out_size entries
  std::vector<int> count;       // out_size entries
  std::vector<double> weights;  // out_size * ksize

  const double* row(int i) const { return weights.data() + size_t(i) * ksize; }
};

// Support of the filter at scale 1 (0.5 box, 1 bilinear, 2 bicubic, 3 Lanczos).
double filter_support(Filter filter);
double filter_weight(Filter filter, double x);

// Table for resampling the span [in0, in1) of `in_size` samples to `out_size` samples;
// when reducing, the support grows by the reduction factor.
KernelTable make_kernel_table(int in_size, double in0, double in1, int out_size, Filter filter);

// Fixed-point weights for 8-bit data: weight * 2^kPrecisionBits, rounded away from zero.
inline constexpr int kPrecisionBits = 32 - 8 - 2;
std::vector<int32_t> fixed_point_weights(const KernelTable& table);

// Clamps a fixed-point sum (with its half already added) to 0..255.
inline uint8_t clip_fixed(int32_t sum) {
  int32_t v = sum >> kPrecisionBits;
  return v < 0 ? 0 : v > 255 ? 255 : uint8_t(v);
}

// Horizontal 8-bit pass (rows y0 .. y0 + out.height of `in` into `out`) with AVX2, for 1,
// 3 and 4 channels; false when the processor or the layout is not supported, and the
// caller runs the portable pass. Results are identical to it. With `premultiply` (RGBA
// only) each row's colour is multiplied by its alpha as it is read.
bool horizontal_8_avx2(const Image& in, int y0, Image& out, const KernelTable& t,
                       const std::vector<int32_t>& w, bool premultiply);

}  // namespace app::image::detail
