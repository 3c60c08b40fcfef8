// Outpaint preparation (a 3000 × 2000 photo onto the 4K 16:9 canvas, rim colour, Lanczos,
// mask, two PNG files) and inpaint patch composition (a 1024² answer stretched to a
// 1500 × 1100 crop, a 600 × 400 feathered patch written as PNG), each against the same
// steps with PIL measured in the same run. Reports pil_ms and speedup = PIL time / ours.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/common/fs.h"
#include "app/image/image.h"
#include "app/inpaint/inpaint.h"

namespace {

namespace fs = std::filesystem;
namespace img = app::image;

img::Image photo(int w, int h) {
  img::Image out(w, h, 3);
  uint32_t seed = 12345u;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>(seed >> 28) - 8;
      auto c = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
      out.at(x, y, 0) = c(x * 200 / w + noise);
      out.at(x, y, 1) = c(y * 180 / h + 30 + noise);
      out.at(x, y, 2) = c(((x / 97 + y / 89) % 2) * 40 + 90 + noise);
    }
  return out;
}

struct Fixture {
  fs::path dir, source, answer;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    out.dir = fs::temp_directory_path() / "inpaint_bench";
    fs::create_directories(out.dir);
    out.source = out.dir / "source-3000x2000.png";
    out.answer = out.dir / "answer-1024.png";
    app::atomic_write_text(out.source, img::encode_png(photo(3000, 2000)));
    app::atomic_write_text(out.answer, img::encode_png(photo(1024, 1024)));
    return out;
  }();
  return f;
}

double pil_seconds(const std::string& mode, const fs::path& input) {
  const std::string cmd = "/usr/bin/python3 " APP_SOURCE_DIR "/bench/inpaint_bench_baseline.py " +
                          mode + " '" + input.string() + "' '" + fixture().dir.string() + "' 3";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  double seconds = 0;
  if (!pipe || std::fscanf(pipe.get(), "%lf", &seconds) != 1) seconds = 0;
  return seconds;
}

void report(benchmark::State& state, double pil, double ours_total) {
  const double ours = ours_total / static_cast<double>(state.iterations());
  state.counters["pil_ms"] = pil * 1000;
  state.counters["speedup"] = ours > 0 ? pil / ours : 0;
}

void BM_Outpaint4K(benchmark::State& state) {
  const Fixture& f = fixture();
  const double pil = pil_seconds("outpaint", f.source);
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto a = app::inpaint::build_outpaint_assets(f.source, 0.5, 0, 0.5, 0, "16:9", "4K", f.dir);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove(a.canvas_path);
    fs::remove(a.mask_path);
  }
  report(state, pil, total);
}

void BM_InpaintPatch(benchmark::State& state) {
  const Fixture& f = fixture();
  const double pil = pil_seconds("patch", f.answer);
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto p = app::inpaint::compose_inpaint_patch(f.answer, {0, 0, 1500, 1100},
                                                 {400, 300, 1000, 700}, f.dir, 12);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove(p.patch_path);
  }
  report(state, pil, total);
}

BENCHMARK(BM_Outpaint4K)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InpaintPatch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
