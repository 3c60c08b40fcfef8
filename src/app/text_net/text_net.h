// Text lines found and read by trained networks: a text-detection network (probability
// map → line boxes) and a line-recognition network (CTC over a character dictionary),
// both run on the process's ONNX Runtime. The network files ship beside the server;
// when they are absent or fail to load, detection falls back to the classical detector
// of the text toolkit and reading is unavailable. Each network is loaded once per process
// and shared by every thread; every function may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/image/image.h"
#include "app/text_toolkit/detection.h"
#include "app/text_toolkit/types.h"

namespace app::text_net {

using text_toolkit::Rect;
using text_toolkit::TextBlock;

inline constexpr const char* DETECTION_MODEL_FILE = "ch_PP-OCRv4_det_infer.onnx";
inline constexpr const char* RECOGNITION_MODEL_FILE = "ch_PP-OCRv4_rec_infer.onnx";
inline constexpr const char* DICTIONARY_FILE = "ppocr_keys_v1.txt";
// Folder of the three files; wins over the executable's folder when set and not blank.
inline constexpr const char* MODEL_DIR_ENV = "ZELVOR_TEXT_MODEL_DIR";

// Where the one-time notes of loading the networks go ("[text-net] detector_loaded ...");
// app::log_line (standard output) unless set. The tool whose standard output is its
// answer sends them to standard error.
void set_log_sink(void (*sink)(std::string_view line));

// ZELVOR_TEXT_MODEL_DIR, else the folder of the executable.
std::filesystem::path model_dir();

enum class Detector { kNetwork, kClassical };
// "network" or "classical".
const char* detector_name(Detector d);

// Whether detection would run on the network: its file exists and the runtime and the
// model loaded (the first call loads them). A failed load is logged once and not retried.
bool detector_available();
// The same for the recognition network and its dictionary.
bool reader_available();

struct Detection {
  std::vector<TextBlock> blocks;  // sorted by (top, left); glyph columns as the toolkit's
  Detector detector = Detector::kClassical;
};

// The text lines of `rgb` (any channel count) inside `rect` (whole image when none):
// one block per line, its box about 2 pixels outside the ink. The network when
// available, else the classical detector on the image's grey.
Detection detect_lines(const image::Image& rgb, std::optional<Rect> rect = std::nullopt);

struct LineReading {
  std::string text;       // UTF-8, spaces at either end dropped
  double confidence = 0;  // mean of the characters' probabilities, 0..1
};

// Reads the single line of text inside `box` of `rgb` (clamped; a margin is added
// here). None when the reader is not available, the box is empty, or the network fails.
std::optional<LineReading> read_line(const image::Image& rgb, const Rect& box);

// Whether a reading says the wanted text: compared without spaces, with full-width
// ASCII folded to half-width and ￥ to ¥ (a correct edit is not doubted for a width variant).
bool same_text(std::string_view read, std::string_view wanted);

}  // namespace app::text_net
