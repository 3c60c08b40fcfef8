// Outpaint preparation (a 3000 × 2000 photo onto the 4K 16:9 canvas, rim colour, Lanczos,
// mask, two PNG files) and inpaint patch composition (a 1024² answer stretched to a
// 1500 × 1100 crop, a 600 × 400 feathered patch written as PNG), each against the same
// steps with PIL, alternating round by round. Reports baseline_ms (PIL's median) and
// speedup = PIL median / ours.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/common/fs.h"
#include "app/image/image.h"
#include "app/inpaint/inpaint.h"
#include "interleave.h"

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
    static const bench::TempDir temp("inpaint_bench");  // removed at exit
    Fixture out;
    out.dir = temp.path();
    out.source = out.dir / "source-3000x2000.png";
    out.answer = out.dir / "answer-1024.png";
    app::atomic_write_text(out.source, img::encode_png(photo(3000, 2000)));
    app::atomic_write_text(out.answer, img::encode_png(photo(1024, 1024)));
    return out;
  }();
  return f;
}

// Seconds of one PIL run of `mode` on `input` (its own timing, interpreter start
// excluded); -1 when the baseline cannot run.
double pil_once(const std::string& mode, const fs::path& input) {
  static bench::LineChild pil(
      {"/usr/bin/python3", APP_SOURCE_DIR "/bench/inpaint_bench_baseline.py", "--serve"});
  const std::optional<std::string> answer =
      pil.ask(mode + "\t" + input.string() + "\t" + fixture().dir.string());
  double seconds = -1;
  if (!answer || std::sscanf(answer->c_str(), "%lf", &seconds) != 1) return -1;
  return seconds;
}

// Ours interleaved with PIL round by round; "speedup" = PIL median / ours.
template <typename F>
void against_pil(benchmark::State& state, const std::string& mode, const fs::path& input,
                 F&& ours) {
  bench::run_interleaved(
      state, ours, [&] { return pil_once(mode, input); }, "speedup", true,
      "PIL baseline did not run (/usr/bin/python3 with python3-pil)");
}

void BM_Outpaint4K(benchmark::State& state) {
  const Fixture& f = fixture();
  against_pil(state, "outpaint", f.source, [&] {
    const auto start = std::chrono::steady_clock::now();
    auto a = app::inpaint::build_outpaint_assets(f.source, 0.5, 0, 0.5, 0, "16:9", "4K", f.dir);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove(a.canvas_path);
    fs::remove(a.mask_path);
    return s;
  });
}

void BM_InpaintPatch(benchmark::State& state) {
  const Fixture& f = fixture();
  against_pil(state, "patch", f.answer, [&] {
    const auto start = std::chrono::steady_clock::now();
    auto p = app::inpaint::compose_inpaint_patch(f.answer, {0, 0, 1500, 1100},
                                                 {400, 300, 1000, 700}, f.dir, 12);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove(p.patch_path);
    return s;
  });
}

BENCHMARK(BM_Outpaint4K)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InpaintPatch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
