// The two networks of the process and the pure steps around them, apart so that tests
// and benchmarks can check and time each step.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/image/image.h"
#include "app/onnx/onnx_runtime.h"
#include "app/text_toolkit/detection.h"
#include "app/text_toolkit/types.h"

namespace app::text_net::detail {

using text_toolkit::Rect;

// The loaded detection network, or null when its file is missing or does not load
// (the reason is logged once).
std::shared_ptr<const onnx::OrtModel> detection_model();

struct Recognizer {
  std::shared_ptr<const onnx::OrtModel> model;
  std::vector<std::string> symbols;  // class k of the network's output (0 = the CTC blank)
};
// The loaded recognition network with its dictionary, or null.
std::shared_ptr<const Recognizer> recognizer();

// ---- Detection steps -------------------------------------------------------------

// The detection network's input: RGB scaled so its longer side is at most `limit`
// (never enlarged), each side rounded to a multiple of 32 (at least 32), planes in
// B, G, R order (the network was trained on that order) of (v / 255 - mean) / std with
// the ImageNet mean and deviation.
struct DetectionInput {
  std::vector<float> tensor;
  int width = 0, height = 0;  // of the tensor
  double sx = 1, sy = 1;      // image pixels per tensor pixel
};
// 864 rather than the network's usual 960: on the card corpus it finds as many lines
// (99.7 % against 99.8 %, every category at least 99 %) in about 0.7 of the time, which
// keeps a 1500 x 1500 card under 0.15 s on one core.
DetectionInput detection_input(const image::Image& rgb, int limit = 864);

struct PostProcess {
  float threshold = 0.3f;      // probability that marks a text pixel
  float box_threshold = 0.5f;  // least mean probability of a kept region
  double unclip_ratio = 1.5;   // the region grown by area * ratio / perimeter
  int min_side = 3;            // shortest kept region side, tensor pixels
};

struct ScoredBox {
  Rect box;   // tensor pixels, grown (unclipped)
  Rect core;  // the region itself, inside the text
  double score = 0;
};
// Regions of the probability map (width x height floats) above the threshold, each
// scored by its mean probability and grown back to the text's extent.
std::vector<ScoredBox> boxes_from_probability(const std::vector<float>& prob, int width, int height,
                                              const PostProcess& p = {});

// The lines `model` finds in `rect` of `img` (clamped, non-empty): the network's side of
// detect_lines, for a caller with a session of its own (the one-core benchmark).
std::vector<text_toolkit::TextBlock> network_lines(const onnx::OrtModel& model,
                                                   const image::Image& img, const Rect& rect);

// ---- Reading steps ---------------------------------------------------------------

inline constexpr int kRecognitionHeight = 48;
// The recognition input of a crop: scaled to 48 rows keeping its aspect ratio, at least
// 320 columns (the rest padded with zero), (v / 255 - 0.5) / 0.5 in B, G, R planes.
struct RecognitionInput {
  std::vector<float> tensor;
  int width = 0;
};
RecognitionInput recognition_input(const image::Image& crop);

// Best path through per-step class probabilities (steps x classes): repeats merged,
// blanks (class 0) dropped. `confidence` is the mean probability of the kept classes.
std::string ctc_decode(const float* probs, int steps, int classes,
                       const std::vector<std::string>& symbols, double* confidence = nullptr);

// The dictionary file's lines as symbols 1..n, the blank first and a space last.
std::vector<std::string> load_symbols(const std::filesystem::path& file);

}  // namespace app::text_net::detail
