// Cache stats on a large output folder (the settings page opens with it): our descriptor
// walk against std::filesystem's recursive iterator summing file sizes, timed interleaved
// in the same run. ratio = our time / baseline time (about 1 or less is the goal: the
// link-safe walk must not cost the user a slower page).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/cache/cache.h"
#include "interleave.h"

namespace {
namespace fs = std::filesystem;

// 300 layer-split jobs of 12 layers, 2000 generated results, 500 cutouts.
const fs::path& tree() {
  static const bench::TempDir dir("cache_bench");  // removed at exit
  static const fs::path root = [] {
    const fs::path r = dir.path();
    auto put = [](const fs::path& p, size_t n) {
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << std::string(n, 'x');
    };
    for (int j = 0; j < 300; ++j)
      for (int l = 0; l < 12; ++l)
        put(r / "out" / "拆层结果" / ("job" + std::to_string(j)) /
                ("layer" + std::to_string(l) + ".png"),
            100 + l);
    for (int i = 0; i < 2000; ++i)
      put(r / "out" / "生成结果" / ("g" + std::to_string(i) + ".png"), 64);
    for (int i = 0; i < 500; ++i)
      put(r / "data" / "cutout-results" / ("c" + std::to_string(i) + ".png"), 32);
    return r;
  }();
  return root;
}

uint64_t baseline_bytes(const std::vector<app::cache::CacheCategory>& cats) {
  uint64_t total = 0;
  for (const auto& c : cats) {
    for (const fs::path& folder : c.folders) {
      std::error_code ec;
      if (c.recursive) {
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec))
          if (it->is_regular_file(ec)) total += it->file_size(ec);
      } else {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
          if (it->is_regular_file(ec)) total += it->file_size(ec);
      }
    }
  }
  return total;
}

void BM_CacheStats_6100Files(benchmark::State& state) {
  const auto cats = app::cache::cache_categories({tree() / "out", tree() / "data", {}});
  bench::run_interleaved(
      state, [&] { benchmark::DoNotOptimize(app::cache::cache_stats(cats, tree())); },
      [&] { benchmark::DoNotOptimize(baseline_bytes(cats)); }, "ratio");
}
BENCHMARK(BM_CacheStats_6100Files)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
