// Reference shrinking (encode_reference) through the whole size ladder, against the same
// ladder run with PIL, alternating round by round. Each case reports baseline_ms (PIL's
// median) and speedup = PIL median / our median; the goal is a speedup of at least 2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/common/fs.h"
#include "app/generation/reference_encoding.h"
#include "app/image/image.h"
#include "interleave.h"
#include "synthetic_image.h"

namespace {

namespace img = app::image;

using bench::synthetic_photo;

struct Fixture {
  std::string photo;        // 4000×3000 JPEG
  std::string transparent;  // 2000×2000 RGBA PNG
};

const Fixture& fixture() {
  static const bench::TempDir dir("generation_bench");  // removed at exit
  static const Fixture f = [] {
    Fixture out{(dir.path() / "photo-4000x3000.jpg").string(),
                (dir.path() / "cutout-2000x2000.png").string()};
    app::atomic_write_text(out.photo,
                           img::encode_jpeg(synthetic_photo(4000, 3000, 3), {92, false}));
    app::atomic_write_text(out.transparent,
                           img::encode_png(synthetic_photo(2000, 2000, 4), {6, false}));
    return out;
  }();
  return f;
}

// Seconds of one PIL ladder run on the same file (its own timing, interpreter start
// excluded); -1 when the baseline cannot run.
double pil_once(const std::string& path, bool flatten) {
  static bench::LineChild pil(
      {"/usr/bin/python3", APP_SOURCE_DIR "/bench/pil_reference_ladder.py", "--serve"});
  const std::optional<std::string> answer = pil.ask(path + " 1 " + (flatten ? "1" : "0"));
  double seconds = -1;
  if (!answer || std::sscanf(answer->c_str(), "%lf", &seconds) != 1) return -1;
  return seconds;
}

// A budget of 1 byte: no step fits, so every step of the ladder runs; interleaved with
// the PIL ladder, "speedup" = PIL median / ours.
void run_case(benchmark::State& state, const std::string& path, bool flatten) {
  size_t bytes = 0;
  bench::run_interleaved(
      state,
      [&] {
        auto encoded = app::generation::shrink_reference(path, 1, flatten);
        bytes = encoded.bytes.size();
        benchmark::DoNotOptimize(encoded.bytes.data());
      },
      [&] { return pil_once(path, flatten); }, "speedup", true,
      "PIL baseline did not run (/usr/bin/python3 with python3-pil)");
  state.counters["final_bytes"] = static_cast<double>(bytes);
}

void BM_EncodeReference_Photo4000x3000(benchmark::State& state) {
  run_case(state, fixture().photo, true);
}
void BM_EncodeReference_TransparentPng2000_Flattened(benchmark::State& state) {
  run_case(state, fixture().transparent, true);
}
void BM_EncodeReference_TransparentPng2000_KeepAlpha(benchmark::State& state) {
  run_case(state, fixture().transparent, false);
}

BENCHMARK(BM_EncodeReference_Photo4000x3000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EncodeReference_TransparentPng2000_Flattened)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_EncodeReference_TransparentPng2000_KeepAlpha)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
