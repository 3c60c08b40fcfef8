// The model loaded once per process and the cutout of one image.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/batch_cutout/batch_cutout.h"
#include "app/batch_cutout/detail/cutout_steps.h"
#include "app/batch_cutout/detail/state.h"
#include "app/common/cores.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/platform/paths.h"

namespace app::batch_cutout {
namespace fs = std::filesystem;

namespace {

constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
constexpr int kSide = MODEL_INPUT_SIZE;

// Threads for resampling and encoding a photo-sized image: bands stop paying off beyond 8.
int resize_threads() { return std::min(onnx::default_intra_op_threads(), 8); }

}  // namespace

namespace detail {

void reset_model() {
  ModelState& m = model_state();
  std::lock_guard lock(m.mutex);
  m.current.store(nullptr);
}

std::shared_ptr<const onnx::OrtModel> loaded_model() {
  load_model();
  return model_state().current.load();
}

std::vector<float> input_tensor(const image::Image& img) {
  image::Image converted;  // only for grey or RGBA sources; RGB is read in place
  if (img.channels != 3) converted = image::to_rgb(img);
  const image::Image rgb = image::resize(img.channels == 3 ? img : converted, kSide, kSide,
                                         image::Filter::kBilinear, resize_threads());
  const size_t plane = size_t(kSide) * kSide;
  std::vector<float> out(plane * 3);
  // One table per channel: 256 possible inputs, computed as the reference does in
  // double precision and stored as float.
  float table[3][256];
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v) {
      table[c][v] = static_cast<float>((v / 255.0 - double(kMean[c])) / double(kStd[c]));
    }
  }
  const uint8_t* p = rgb.pixels.data();
  for (size_t i = 0; i < plane; ++i, p += 3) {
    out[i] = table[0][p[0]];
    out[plane + i] = table[1][p[1]];
    out[2 * plane + i] = table[2][p[2]];
  }
  return out;
}

image::Image mask_from_logits(const onnx::FloatTensor& output, int width, int height,
                              bool alpha_matting) {
  std::vector<int64_t> dims;
  for (int64_t d : output.shape) {
    if (d != 1) dims.push_back(d);
  }
  if (dims.size() != 2 || dims[0] != kSide || dims[1] != kSide ||
      output.data.size() != size_t(kSide) * kSide) {
    throw AppError(ErrorCode::kInternal, "模型输出的形状不是 1024×1024，无法生成蒙版");
  }
  image::Image mask(kSide, kSide, 1, image::Uninitialized{});
  auto logistic = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      double s = 1.0 / (1.0 + std::exp(-double(output.data[i])));
      s = std::clamp(s, 0.0, 1.0);
      mask.pixels[i] = static_cast<uint8_t>(s * 255.0);  // the fraction is dropped
    }
  };
  // A million exponentials take milliseconds on one core; every sample is its own.
  const size_t n = output.data.size();
  const size_t parts = static_cast<size_t>(resize_threads());
  std::vector<std::thread> workers;
  for (size_t k = 1; k < parts; ++k)
    workers.emplace_back(logistic, n * k / parts, n * (k + 1) / parts);
  logistic(0, n / parts);
  for (auto& t : workers) t.join();
  mask = image::resize(mask, width, height, image::Filter::kBilinear, resize_threads());
  if (alpha_matting) {
    mask =
        image::median_filter(image::median_filter(mask, 3, resize_threads()), 3, resize_threads());
  }
  return mask;
}

std::string encode_cutout(const image::Image& img, const image::Image& mask) {
  return image::encode_png(image::with_alpha(img, mask, resize_threads()),
                           {.level = 0, .threads = resize_threads()});
}

}  // namespace detail

void load_model() {
  detail::ModelState& m = detail::model_state();
  if (m.current.load()) return;
  std::lock_guard lock(m.mutex);
  if (m.current.load()) return;
  const fs::path path = model_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw AppError(ErrorCode::kInternal, kNotInstalledText);
  try {
    std::shared_ptr<const onnx::OrtModel> model = onnx::OrtModel::open(
        path, {.intra_op_threads = onnx::default_intra_op_threads(), .spin_between_runs = false});
    m.current.store(std::move(model));
  } catch (const onnx::OrtFailure& e) {
    throw AppError(ErrorCode::kInternal, e.what());
  }
}

void self_check() {
  try {
    onnx::ort_version();
  } catch (const onnx::OrtFailure& e) {
    throw std::runtime_error(e.what());
  }
  if (model_dir().empty() || model_path().empty()) throw std::runtime_error("无法确定模型目录");
}

std::string remove_background(const std::string& path, bool alpha_matting) {
  if (model_status() != "installed") throw AppError(ErrorCode::kInternal, kNotInstalledText);
  const fs::path file = expand_home(path);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    throw AppError(ErrorCode::kInvalidInput, "找不到图片文件：" + platform::path_to_utf8(file));
  }
  image::Image img = image::read_image(file, {.apply_exif_orientation = true});
  std::shared_ptr<const onnx::OrtModel> model = detail::loaded_model();

  std::vector<float> input = detail::input_tensor(img);
  const int64_t shape[4] = {1, 3, kSide, kSide};
  onnx::FloatTensor output;
  try {
    output = model->run(input, shape);
  } catch (const onnx::OrtFailure& e) {
    throw AppError(ErrorCode::kInternal, std::string("抠图推理失败：") + e.what());
  }
  input = {};
  image::Image mask = detail::mask_from_logits(output, img.width, img.height, alpha_matting);
  return detail::encode_cutout(img, mask);
}

}  // namespace app::batch_cutout
