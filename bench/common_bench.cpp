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
#include "interleave.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_AtomicWriteIntoCrowdedFolder(benchmark::State& state) {
  const bench::TempDir dir("common_bench");
  const fs::path& root = dir.path();
  const fs::path crowded = root / "crowded", empty = root / "empty";
  fs::create_directories(crowded);
  fs::create_directories(empty);
  for (int i = 0; i < state.range(0); ++i)
    std::ofstream(crowded / ("row-" + std::to_string(i) + ".json")) << "{}";
  long n = 0;
  const bench::Interleaved r = bench::run_interleaved(
      state,
      [&] {
        app::atomic_write_text(crowded / ("new-" + std::to_string(n++) + ".json"), "{\"row\": 1}");
      },
      [&] { app::atomic_write_text(empty / "state.json", "{\"row\": 1}"); }, "ratio");
  state.counters["write_us"] = r.ours_s * 1e6;
}
BENCHMARK(BM_AtomicWriteIntoCrowdedFolder)
    ->ArgName("files")
    ->Arg(0)
    ->Arg(5000)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
