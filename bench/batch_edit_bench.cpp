// Batch-edit scan benchmark: scanning 50 product images of 1500 x 1500 (grouping, text
// detection and block measurement on every file, without the model) against reading the
// same files and decoding them with libjpeg-turbo itself into reused buffers
// (bench/codec_floor.h), both on every usable core, in alternating rounds
// (bench/interleave.h). Reports "x_decode" = scan time / decode time of the medians and
// "x_decode_min" of the minima (the goal is at most 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <cstdlib>

#include "app/batch_edit/batch_edit.h"
#include "app/block_pool/block_pool.h"
#include "app/common/allocator.h"
#include "app/common/fs.h"
#include "app/image/image.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/detection.h"
#include "app/text_toolkit/rendering.h"
#include "batch_edit_fixtures.h"
#include "codec_floor.h"
#include "interleave.h"

namespace {

using namespace app::text_toolkit;
namespace image = app::image;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_batch_edit::kCjk;
using bench_batch_edit::kLatin;

// A photographic ground (smooth colour field plus grain, so the JPEG is not trivially
// flat) with a dozen text lines; `k` varies the colour scheme and the layout.
image::Image make_card(int k) {
  ColorPlane p = bench_batch_edit::grainy_ground(k, 1500);
  const char* lines[] = {"新品上市 限时特惠",       "Premium Cotton 100%", "¥199.00 包邮",
                         "12期免息 低至49.45元/天", "买二送一 仅限今日",   "高品质 纯棉面料"};
  for (int i = 0; i < 12; ++i) {
    const double size = 34 + (i * 11 + (k % 5) * 3) % 30;
    const auto a =
        render_mixed_alpha(lines[(i + k) % 6], {{"cjk", kCjk}, {"latin", kLatin}}, size, {}, 4);
    if (!a) continue;
    p = composite_text(p, *a, {30, 25, 20}, 80 + (i % 2) * 700, 60 + i * 115);
  }
  return to_image(p);
}

struct Batch {
  fs::path dir = fs::temp_directory_path() / ("batch-edit-bench-" + std::to_string(::getpid()));
  std::vector<std::string> files;
  Batch() {
    fs::create_directories(dir);
    std::vector<image::Image> cards;
    for (int k = 0; k < 5; ++k) cards.push_back(make_card(k));
    for (int i = 0; i < 50; ++i) {
      // Five layouts, ten files each; every file its own bytes (quality varies).
      const std::string path = (dir / ("card" + std::to_string(i) + ".jpg")).string();
      app::atomic_write_text(path, image::encode_jpeg(cards[size_t(i % 5)], {80 + i % 10, false}));
      files.push_back(path);
    }
  }
  ~Batch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Batch& batch() {
  static Batch b;
  return b;
}

// Reads and decodes every file on every usable core with the codec library into one kept
// buffer per thread: the floor a scan of the batch cannot beat.
void decode_all(const std::vector<std::string>& files) {
  bench_batch_edit::on_all_cores(files.size(), [&](size_t i) {
    thread_local bench::CodecFloor floor;
    floor.read_and_decode(files[i]);
    benchmark::DoNotOptimize(floor.pixels().data());
  });
}

// The C library's untouched settings (the keep_buffers=0 runs come first, before any
// change), or the settings the server makes at start-up (freed blocks kept for the next
// image). Settings cannot be undone, so the order of registration matters.
void set_allocator(bool keep) {
  if (!keep) return;
  app::keep_large_buffers();
  app::block_pool::enable();
}

void BM_Scan50(benchmark::State& state) {
  Batch& b = batch();
  const bool grouped = state.range(0) != 0;
  set_allocator(state.range(1) != 0);
  size_t tasks = 0;
  const bench::Interleaved r = bench::run_interleaved(
      state,
      [&] {
        const nlohmann::json answer =
            app::batch_edit::scan_images(b.files, nullptr, false, std::nullopt, grouped);
        tasks = answer["tasks"].size();
      },
      [&] { decode_all(b.files); }, "x_decode");
  state.counters["scan_ms"] = r.ours_s * 1e3;
  state.counters["decode_ms"] = r.baseline_s * 1e3;
  state.counters["tasks"] = double(tasks);
}
BENCHMARK(BM_Scan50)
    ->ArgNames({"grouped", "keep_buffers"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);

// Per-image scans of 10 and of 50 files: per-file time
// and peak memory (bench_batch_edit::scale_counters).
void BM_ScanScale(benchmark::State& state) {
  Batch& b = batch();
  bench_batch_edit::scale_counters(state, [&](size_t n) {
    const std::vector<std::string> files(b.files.begin(), b.files.begin() + long(n));
    benchmark::DoNotOptimize(
        app::batch_edit::scan_images(files, nullptr, false, std::nullopt, false));
  });
}
BENCHMARK(BM_ScanScale)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// One image on one core, stage by stage, each against the codec library reading and
// decoding it, in alternating rounds: where a scan's time goes. Stage 0 is our own decode.
void BM_OneImageStages(benchmark::State& state) {
  const std::string& file = batch().files[0];
  const int stage = int(state.range(0));  // 0 decode, 1 luminance + detection, 2 block analysis
  const image::Image img = image::to_rgb(image::read_image(file));
  const GreyPlane grey = luminance(img);
  const auto blocks = detect_text_blocks(grey);
  bench::CodecFloor floor;
  bench::run_interleaved(
      state,
      [&] {
        if (stage == 1) {
          benchmark::DoNotOptimize(detect_text_blocks(luminance(img)));
        } else if (stage == 2) {
          for (const auto& b : blocks)
            benchmark::DoNotOptimize(app::batch_edit::analyze_block(grey, img, b, ""));
        } else {
          benchmark::DoNotOptimize(image::read_image(file));
        }
      },
      [&] {
        floor.read_and_decode(file);
        benchmark::DoNotOptimize(floor.pixels().data());
      },
      "x_decode");
  state.counters["blocks"] = double(blocks.size());
}
BENCHMARK(BM_OneImageStages)
    ->ArgName("stage")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
