// Local grouping of a remote layer job: semanticize_local_layers over 12 downloaded
// layers of 2000 x 2000 (decode, evidence samples, per-role composites, semantic PNGs)
// against decoding those 12 PNGs alone, measured interleaved in each iteration. Reports
// decode_ms, group_ms and ratio = grouping time / decoding time (goal <= 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "app/common/fs.h"
#include "app/image/image.h"
#include "app/layer_semantics/layer_semantics.h"

namespace {

namespace fs = std::filesystem;
namespace img = app::image;
using app::layer_semantics::LayerRecord;

constexpr int kSide = 2000;

// Layer i: 0 an opaque gradient background, 1 a centred product, 2 and 3 text bands, the
// rest small elements spread over the canvas; a little noise keeps the PNGs realistic.
img::Image layer(int i) {
  img::Image out(kSide, kSide, 4, 0);
  uint32_t seed = 977u * (i + 1);
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 29);
  };
  auto put = [&](int x, int y, int r, int g, int b) {
    out.at(x, y, 0) = static_cast<uint8_t>(std::min(255, r + noise()));
    out.at(x, y, 1) = static_cast<uint8_t>(std::min(255, g + noise()));
    out.at(x, y, 2) = static_cast<uint8_t>(std::min(255, b + noise()));
    out.at(x, y, 3) = 255;
  };
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      if (i == 0) {
        put(x, y, 180 + y / 40, 190, 200);
      } else if (i == 1) {
        if ((x - 1000) * (x - 1000) + (y - 1000) * (y - 1000) < 600 * 600) put(x, y, 220, 30, 40);
      } else if (i <= 3) {
        const int band = i == 2 ? 100 : 1700;
        if (y >= band && y < band + 200 && (x / 40) % 2 == 0 && x > 100 && x < 1900)
          put(x, y, 250, 250, 250);
      } else {
        const int cx = 200 + (i * 373) % 1600, cy = 200 + (i * 631) % 1600;
        if (std::abs(x - cx) < 120 && std::abs(y - cy) < 120) put(x, y, 60 + i * 10, 90, 120);
      }
    }
  }
  return out;
}

struct Fixture {
  fs::path dir;
  std::vector<LayerRecord> records;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    out.dir = fs::temp_directory_path() / "layer_semantics_bench";
    fs::create_directories(out.dir);
    for (int i = 0; i < 12; ++i) {
      LayerRecord r;
      r.file_path = (out.dir / ("layer-" + std::to_string(i + 1) + ".png")).string();
      app::atomic_write_text(r.file_path, img::encode_png(layer(i)));
      out.records.push_back(r);
    }
    return out;
  }();
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SemanticizeVsDecode(benchmark::State& state) {
  const Fixture& f = fixture();
  double decode = 0, group = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& r : f.records) benchmark::DoNotOptimize(img::read_image(r.file_path));
    decode += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    auto out = app::layer_semantics::semanticize_local_layers(f.records, f.dir);
    group += seconds_since(t0);
    benchmark::DoNotOptimize(out);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["decode_ms"] = decode / n * 1000;
  state.counters["group_ms"] = group / n * 1000;
  state.counters["ratio"] = group / decode;
}
BENCHMARK(BM_SemanticizeVsDecode)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
