// Shared helpers: atomic writes into a folder that already holds thousands of files (a
// template batch writes one row file per row into one job folder) against writes into
// an empty folder, interleaved in the same run. `ratio` near 1 means a write costs the
// same whatever the folder holds; listing the folder on every write made it grow with it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/common/fs.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_AtomicWriteIntoCrowdedFolder(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("common_bench_" + std::to_string(::getpid()));
  const fs::path crowded = root / "crowded", empty = root / "empty";
  fs::create_directories(crowded);
  fs::create_directories(empty);
  for (int i = 0; i < state.range(0); ++i)
    std::ofstream(crowded / ("row-" + std::to_string(i) + ".json")) << "{}";
  double crowded_s = 0, empty_s = 0;
  long n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    app::atomic_write_text(crowded / ("new-" + std::to_string(n) + ".json"), "{\"row\": 1}");
    auto t1 = Clock::now();
    app::atomic_write_text(empty / "state.json", "{\"row\": 1}");
    auto t2 = Clock::now();
    crowded_s += std::chrono::duration<double>(t1 - t0).count();
    empty_s += std::chrono::duration<double>(t2 - t1).count();
    ++n;
  }
  state.counters["ratio"] = empty_s > 0 ? crowded_s / empty_s : 0.0;
  state.counters["write_us"] = n ? crowded_s / double(n) * 1e6 : 0.0;
  fs::remove_all(root);
}
BENCHMARK(BM_AtomicWriteIntoCrowdedFolder)
    ->ArgName("files")
    ->Arg(0)
    ->Arg(5000)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
