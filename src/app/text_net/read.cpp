// Reading one line on the recognition network: the crop with a margin, scaled to the
// network's height, and the best CTC path through its output.
#include <algorithm>
#include <cmath>

#include "app/common/text.h"
#include "app/image/image.h"
#include "app/text_net/detail/networks.h"
#include "app/text_net/text_net.h"

namespace app::text_net {

namespace detail {

RecognitionInput recognition_input(const image::Image& img) {
  image::Image converted;
  if (img.channels != 3) converted = image::to_rgb(img);
  const image::Image& rgb = img.channels == 3 ? img : converted;
  constexpr int h = kRecognitionHeight;
  constexpr int kMaxWidth = 2048;  // bounds the work for an absurdly long crop
  const double ratio = double(rgb.width) / std::max(1, rgb.height);
  const int w = std::clamp(int(std::ceil(h * ratio)), 1, kMaxWidth);
  RecognitionInput in;
  in.width = std::max(320, w);
  const image::Image scaled = image::resize(rgb, w, h, image::Filter::kBilinear);
  const size_t plane = size_t(in.width) * h;
  in.tensor.assign(plane * 3, 0.f);
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = scaled.row(y);
    for (int x = 0; x < w; ++x, p += 3) {
      const size_t i = size_t(y) * in.width + x;
      in.tensor[i] = p[2] / 127.5f - 1.f;  // B
      in.tensor[plane + i] = p[1] / 127.5f - 1.f;
      in.tensor[2 * plane + i] = p[0] / 127.5f - 1.f;
    }
  }
  return in;
}

std::string ctc_decode(const float* probs, int steps, int classes,
                       const std::vector<std::string>& symbols, double* confidence) {
  std::string text;
  double sum = 0;
  int kept = 0;
  int previous = -1;
  for (int t = 0; t < steps; ++t) {
    const float* row = probs + size_t(t) * classes;
    const int best = int(std::max_element(row, row + classes) - row);
    if (best != 0 && best != previous && best < int(symbols.size())) {
      text += symbols[best];
      sum += row[best];
      ++kept;
    }
    previous = best;
  }
  if (confidence) *confidence = kept ? sum / kept : 0.0;
  return text;
}

}  // namespace detail

std::optional<LineReading> read_line(const image::Image& rgb, const Rect& box) {
  auto reader = detail::recognizer();
  if (!reader) return std::nullopt;
  const Rect tight = text_toolkit::clamp_rect(box, rgb.width, rgb.height);
  if (tight.width() < 2 || tight.height() < 2) return std::nullopt;
  // The network was trained on crops with some ground around the text.
  const int m = std::max(2, int(std::lround(0.25 * tight.height())));
  const Rect r = text_toolkit::clamp_rect(
      Rect{tight.x0 - m, tight.y0 - m, tight.x1 + m, tight.y1 + m}, rgb.width, rgb.height);
  const detail::RecognitionInput in =
      detail::recognition_input(image::crop(rgb, r.x0, r.y0, r.x1, r.y1));
  const int64_t shape[4] = {1, 3, detail::kRecognitionHeight, in.width};
  onnx::FloatTensor out;
  try {
    out = reader->model->run(in.tensor, shape);
  } catch (const onnx::OrtFailure&) {
    return std::nullopt;
  }
  if (out.shape.size() != 3 || out.shape[2] <= 0) return std::nullopt;
  const int steps = int(out.shape[1]);
  const int classes = int(out.shape[2]);
  LineReading reading;
  reading.text = trim(
      detail::ctc_decode(out.data.data(), steps, classes, reader->symbols, &reading.confidence));
  return reading;
}

namespace {

std::u32string folded(std::string_view s) {
  std::u32string out;
  for (char32_t c : utf8_to_u32(s)) {
    if (c == U' ' || c == U'\u3000' || c == U'\t') continue;
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;  // full-width ASCII
    if (c == 0xFFE5) c = 0xA5;                    // ￥ → ¥
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool same_text(std::string_view read, std::string_view wanted) {
  return folded(read) == folded(wanted);
}

}  // namespace app::text_net
