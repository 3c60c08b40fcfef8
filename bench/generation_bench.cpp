// Reference shrinking (encode_reference) through the whole size ladder, against the same
// ladder run with PIL in the same run. Each case reports pil_ms (median of the baseline)
// and speedup = PIL time / our time; the goal is a speedup of at least 2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/common/fs.h"
#include "app/generation/reference_encoding.h"
#include "app/image/image.h"
#include "synthetic_image.h"

namespace {

namespace img = app::image;

using bench::synthetic_photo;

struct Fixture {
  std::string photo;        // 4000×3000 JPEG
  std::string transparent;  // 2000×2000 RGBA PNG
};

const Fixture& fixture() {
  static const Fixture f = [] {
    auto dir = std::filesystem::temp_directory_path() / "generation_bench";
    std::filesystem::create_directories(dir);
    Fixture out{(dir / "photo-4000x3000.jpg").string(), (dir / "cutout-2000x2000.png").string()};
    app::atomic_write_text(out.photo,
                           img::encode_jpeg(synthetic_photo(4000, 3000, 3), {92, false}));
    app::atomic_write_text(out.transparent,
                           img::encode_png(synthetic_photo(2000, 2000, 4), {6, false}));
    return out;
  }();
  return f;
}

// Median seconds of the PIL ladder on the same file, measured once per case.
double pil_seconds(const std::string& path, bool flatten) {
  static std::map<std::string, double> cache;
  std::string key = path + (flatten ? "#1" : "#0");
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::string cmd = "/usr/bin/python3 " APP_SOURCE_DIR "/bench/pil_reference_ladder.py '" + path +
                    "' 1 " + (flatten ? "1" : "0") + " 3";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  double seconds = 0;
  if (!pipe || std::fscanf(pipe.get(), "%lf", &seconds) != 1) seconds = 0;
  cache[key] = seconds;
  return seconds;
}

// A budget of 1 byte: no step fits, so every step of the ladder runs.
void run_case(benchmark::State& state, const std::string& path, bool flatten) {
  double pil = pil_seconds(path, flatten);
  size_t bytes = 0;
  double ours = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto encoded = app::generation::shrink_reference(path, 1, flatten);
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bytes = encoded.bytes.size();
    benchmark::DoNotOptimize(encoded.bytes.data());
  }
  if (state.iterations() > 0) ours /= static_cast<double>(state.iterations());
  state.counters["pil_ms"] = pil * 1000;
  state.counters["speedup"] = ours > 0 && pil > 0 ? pil / ours : 0;
  state.counters["final_bytes"] = static_cast<double>(bytes);
  if (pil <= 0) state.SkipWithError("PIL baseline did not run (/usr/bin/python3 with python3-pil)");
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
