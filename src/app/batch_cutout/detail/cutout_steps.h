// The steps of one cutout, apart so that tests and benchmarks can time and check
// each: the model's input tensor, the mask from its output, the final RGBA PNG.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/image/image.h"
#include "app/onnx/onnx_runtime.h"

namespace app::batch_cutout::detail {

// RGB, resized to 1024x1024 (bilinear, antialiased when reducing), / 255, minus the
// mean and over the standard deviation per channel, as 3 planes R, G, B.
std::vector<float> input_tensor(const image::Image& img);

// The model's output (unit dimensions dropped it must be 1024x1024 logits) through the
// logistic function to 8 bits, resized to width x height (bilinear), then with
// `alpha_matting` two 3x3 medians. Throws AppError for an output of another shape.
image::Image mask_from_logits(const onnx::FloatTensor& output, int width, int height,
                              bool alpha_matting);

// `img` as RGBA with `mask` as its alpha, encoded as PNG at compression level 0.
std::string encode_cutout(const image::Image& img, const image::Image& mask);

// The loaded model (load_model() first); the same object for every caller.
std::shared_ptr<const onnx::OrtModel> loaded_model();

}  // namespace app::batch_cutout::detail
