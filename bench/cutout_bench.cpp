// Background removal. CutoutSteps: pre- and post-processing of one 4000x3000 photo
// (decode, orient, resize, normalise; logistic, resize back, two medians, PNG encode)
// timed interleaved with one inference of the same input, for a stand-in of realistic
// cost (24 3x3 convolutions of 64 channels at 1024x1024, about 0.9 TMAC, random
// weights; the real model cannot be fetched here) and for the tiny linear test
// model; `prepost_over_inference` is the ratio (goal: at most 0.10 for the stand-in).
// BatchMemory: peak resident memory of a batch of 5 and of 20 photos run alternately;
// `peak20_over_peak5` must stay near 1 (memory does not grow with the batch).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/batch_cutout/batch_cutout.h"
#include "app/batch_cutout/detail/cutout_steps.h"
#include "app/batch_cutout/detail/state.h"
#include "app/common/fs.h"
#include "app/image/image.h"
#include "interleave.h"
#include "peak_memory.h"

namespace {

namespace fs = std::filesystem;
namespace bc = app::batch_cutout;
namespace img = app::image;
using Clock = std::chrono::steady_clock;

const fs::path& work_dir() {
  static const bench::TempDir temp("cutout_bench");  // removed at exit
  static const fs::path dir = [] {
    const fs::path d = temp.path();
    fs::create_directories(d / "home");
    ::setenv("ZELVOR_APP_DATA_DIR", (d / "data").c_str(), 1);
    ::setenv("HOME", (d / "home").c_str(), 1);
    ::setenv("ZELVOR_ORT_LIBRARY", APP_SOURCE_DIR "/third_party/onnxruntime/libonnxruntime.so.1",
             1);
    return d;
  }();
  return dir;
}

// A product shot: a soft-edged bottle shape on a lit backdrop with sensor noise.
const std::string& photo_path() {
  static const std::string path = [] {
    const int w = 4000, h = 3000;
    img::Image p(w, h, 3);
    uint32_t seed = 12345u;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        seed = seed * 1103515245u + 12345u;
        int noise = int(seed >> 28) - 8;
        double dx = (x - w / 2) / 700.0, dy = (y - h / 2) / 1200.0;
        bool inside = dx * dx + dy * dy < 1.0;
        int base = inside ? 60 + (x % 200) / 4 : 200 + y * 40 / h;
        p.at(x, y, 0) = uint8_t(std::clamp(base + noise + (inside ? 90 : 0), 0, 255));
        p.at(x, y, 1) = uint8_t(std::clamp(base + noise, 0, 255));
        p.at(x, y, 2) = uint8_t(std::clamp(base + noise + (inside ? -30 : 10), 0, 255));
      }
    }
    std::string out = (work_dir() / "photo.jpg").string();
    app::atomic_write_text(out, img::encode_jpeg(p, {.quality = 92}));
    return out;
  }();
  return path;
}

std::string make_model(const std::string& name, const std::string& args) {
  std::string out = (work_dir() / name).string();
  if (!fs::exists(out)) {
    std::string cmd = "/usr/bin/python3 " APP_SOURCE_DIR "/tests/app/batch_cutout/make_models.py " +
                      args.substr(0, args.find(' ')) + " " + out + args.substr(args.find(' '));
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  return out;
}

void install(const std::string& model) {
  fs::create_directories(bc::model_dir());
  fs::copy_file(model, bc::model_dir() / bc::MODEL_FILENAME, fs::copy_options::overwrite_existing);
  bc::detail::reset_model();
  bc::load_model();
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void CutoutSteps(benchmark::State& state, const std::string& model_args) {
  work_dir();
  install(make_model(model_args.substr(0, model_args.find(' ')) + ".onnx", model_args));
  auto model = bc::detail::loaded_model();
  const int64_t shape[4] = {1, 3, 1024, 1024};
  double prepost = 0, inference = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    img::Image photo = img::read_image(photo_path(), {.apply_exif_orientation = true});
    std::vector<float> input = bc::detail::input_tensor(photo);
    double pre = ms_since(t0);

    t0 = Clock::now();
    app::onnx::FloatTensor out = model->run(input, shape);
    inference += ms_since(t0);

    t0 = Clock::now();
    img::Image mask = bc::detail::mask_from_logits(out, photo.width, photo.height, true);
    std::string png = bc::detail::encode_cutout(photo, mask);
    benchmark::DoNotOptimize(png.data());
    prepost += pre + ms_since(t0);
  }
  const double n = double(state.iterations());
  state.counters["prepost_ms"] = prepost / n;
  state.counters["inference_ms"] = inference / n;
  state.counters["prepost_over_inference"] = prepost / inference;
}

void BatchMemory(benchmark::State& state) {
  work_dir();
  install(make_model("linear.onnx", "linear 1 1 1 0"));
  auto batch = [](int n) {
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < n; ++i) files.push_back(photo_path());
    bench::reset_peak_rss();
    bc::batch_cutout({{"files", files}});
    return bench::peak_rss_kib();
  };
  long peak5 = 0, peak20 = 0;
  for (auto _ : state) {
    peak5 = std::max(peak5, batch(5));
    peak20 = std::max(peak20, batch(20));
  }
  state.counters["peak5_mb"] = peak5 / 1024.0;
  state.counters["peak20_mb"] = peak20 / 1024.0;
  state.counters["peak20_over_peak5"] = double(peak20) / double(peak5);
}

BENCHMARK_CAPTURE(CutoutSteps, conv_stand_in, std::string("convstack 64 24"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(CutoutSteps, tiny_linear, std::string("linear 1 1 1 0"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BatchMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
