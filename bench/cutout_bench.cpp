// Background removal. CutoutSteps: pre- and post-processing of one 4000x3000 photo
// (decode, orient, resize, normalise; logistic, resize back, two medians, PNG encode)
// timed interleaved with one inference of the same input; `prepost_over_inference` is
// the ratio (goal: at most 0.07 of a real network's inference). The network is named in
// the case's label:
// - real_network: the ONNX file named by CUTOUT_BENCH_MODEL (1x3x1024x1024 input, e.g.
//   the product's own segmentation network once downloaded); skipped when unset.
// - conv_stand_in: a stack of 3x3 convolutions with random weights (the real model cannot
//   be fetched here) whose inference time was calibrated against a real segmentation
//   network of the same 1024x1024 input (see the stand-in's registration below).
// - tiny_linear: the linear test model (inference next to nothing: pre/post alone).
// ONNX Runtime runs with one intra-op thread per usable core (`intra_op_threads`).
// BatchMemory: peak heap in use and time per photo of a batch of 10 and of 50 photos (one
// photo in work at a time) run alternately; `peak50_over_peak10` must stay near 1 (memory does not
// grow with the batch) and `per_item50_over_per_item10` near 1 (the cost is linear).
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
#include "app/common/allocator.h"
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
    app::keep_large_buffers();  // the server's allocator setting, made at its start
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

// One photo's pre/post and one inference of `model` (installed as the product's model),
// alternating within each round.
void run_steps(benchmark::State& state, const std::string& model) {
  install(model);
  auto network = bc::detail::loaded_model();
  const int64_t shape[4] = {1, 3, 1024, 1024};
  double pre_total = 0, post_total = 0, inference = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    img::Image photo = img::read_image(photo_path(), {.apply_exif_orientation = true});
    std::vector<float> input = bc::detail::input_tensor(photo);
    double pre = ms_since(t0);

    t0 = Clock::now();
    app::onnx::FloatTensor out = network->run(input, shape);
    inference += ms_since(t0);

    t0 = Clock::now();
    img::Image mask = bc::detail::mask_from_logits(out, photo.width, photo.height, true);
    std::string png = bc::detail::encode_cutout(photo, mask);
    benchmark::DoNotOptimize(png.data());
    pre_total += pre;
    post_total += ms_since(t0);
  }
  const double n = double(state.iterations());
  state.counters["pre_ms"] = pre_total / n;
  state.counters["post_ms"] = post_total / n;
  state.counters["prepost_ms"] = (pre_total + post_total) / n;
  state.counters["inference_ms"] = inference / n;
  state.counters["prepost_over_inference"] = (pre_total + post_total) / inference;
  state.counters["intra_op_threads"] = app::onnx::default_intra_op_threads();
}

void CutoutSteps(benchmark::State& state, const std::string& model_args) {
  work_dir();
  run_steps(state, make_model(model_args.substr(0, model_args.find(' ')) + ".onnx", model_args));
}

void RealNetwork(benchmark::State& state) {
  const char* model = std::getenv("CUTOUT_BENCH_MODEL");
  if (!model || !*model || !fs::exists(model)) {
    state.SkipWithError("CUTOUT_BENCH_MODEL names no ONNX file (a real segmentation network)");
    return;
  }
  work_dir();
  state.SetLabel("real network " + fs::path(model).filename().string());
  run_steps(state, model);
}

void BatchMemory(benchmark::State& state) {
  work_dir();
  install(make_model("linear.onnx", "linear 1 1 1 0"));
  struct Run {
    double peak_mib = 0;  // heap in use at its peak above the start, sampled (peak_memory.h)
    double seconds_per_item = 0;
  };
  auto batch = [](int n) {
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < n; ++i) files.push_back(photo_path());
    const auto t0 = Clock::now();
    const double peak = bench::peak_added_mib([&] { bc::batch_cutout({{"files", files}}); });
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return Run{peak, s / n};
  };
  std::vector<double> per10, per50;
  double peak10 = 0, peak50 = 0;
  int round = 0;
  for (auto _ : state) {
    // The order turns every round.
    for (int k = 0; k < 2; ++k) {
      if ((k + round) % 2 == 0) {
        const Run r = batch(10);
        peak10 = std::max(peak10, r.peak_mib);
        per10.push_back(r.seconds_per_item);
      } else {
        const Run r = batch(50);
        peak50 = std::max(peak50, r.peak_mib);
        per50.push_back(r.seconds_per_item);
      }
    }
    ++round;
  }
  state.counters["heap_peak_mib_10"] = peak10;
  state.counters["heap_peak_mib_50"] = peak50;
  state.counters["peak50_over_peak10"] = peak50 / peak10;
  state.counters["per_item10_ms"] = bench::median(per10) * 1e3;
  state.counters["per_item50_ms"] = bench::median(per50) * 1e3;
  state.counters["per_item50_over_per_item10"] = bench::median(per50) / bench::median(per10);
}

// The stand-in: 8 layers of 3x3 convolutions of 64 channels (about 0.3 TMAC). Calibrated
// against a real segmentation network of the same 1024x1024 input run here as
// real_network: ISNet (the DIS network, fp32, 176 MB), 1.0-1.35 s per inference on 4 cores
// of the shared machine; 8 layers took 1.03x its time (9 layers 1.15x, the earlier 24
// layers 2.9x). The product's own network is larger still, so its share is smaller.
BENCHMARK_CAPTURE(CutoutSteps, conv_stand_in, std::string("convstack 64 8"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(RealNetwork)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(CutoutSteps, tiny_linear, std::string("linear 1 1 1 0"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BatchMemory)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
