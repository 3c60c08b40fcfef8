// Image module benchmarks on a 4000 x 3000 RGB photo. Raster operations are compared with
// the reference imaging library timing the same operation on the same pixels in the same
// run (library time only, interpreter start excluded); codecs with the vips command line
// copying the same file on one thread. Each benchmark reports "x_faster" = baseline time /
// our time (above 1 means we are faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/fs.h"
#include "app/image/image.h"

namespace {

namespace fs = std::filesystem;
using app::image::Image;

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// A photo-like picture: smooth shading, texture noise and hard edges.
Image make_photo() {
  Image img(kWidth, kHeight, 3);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.f, 6.f);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const float base[3] = {120 + 80 * std::sin(x * 0.003f) * std::cos(y * 0.002f),
                             110 + 70 * std::cos(x * 0.0017f + y * 0.001f),
                             100 + 90 * std::sin((x + y) * 0.0012f)};
      const bool box = (x / 400 + y / 300) % 5 == 0;
      for (int c = 0; c < 3; ++c) {
        const float v = base[c] + noise(rng) + (box ? 60.f : 0.f);
        img.at(x, y, c) = uint8_t(std::clamp(v, 0.f, 255.f));
      }
    }
  }
  return img;
}

struct Fixture {
  Image photo = make_photo();
  fs::path dir = fs::temp_directory_path() / ("image_bench_" + std::to_string(::getpid()));
  std::string jpeg, png;
  std::map<std::string, double> pil;   // seconds per operation
  std::map<std::string, double> vips;  // seconds per command

  Fixture() {
    fs::create_directories(dir);
    jpeg = app::image::encode_jpeg(photo, {90, false});
    png = app::image::encode_png(photo, {6, false});
    write("photo.raw", std::string(photo.pixels.begin(), photo.pixels.end()));
    write("photo.jpg", jpeg);
    write("photo.png", png);
    run_pil();
    run_vips();
  }
  ~Fixture() { fs::remove_all(dir); }

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }

  void run_pil() {
    const fs::path out = dir / "pil.json";
    const std::string cmd = "/usr/bin/python3 " APP_SOURCE_DIR "/bench/image_bench_baseline.py " +
                            (dir / "photo.raw").string() + " " + std::to_string(kWidth) + " " +
                            std::to_string(kHeight) + " 3 > " + out.string();
    if (std::system(cmd.c_str()) != 0) return;
    const nlohmann::json times = nlohmann::json::parse(app::read_file_bytes(out));
    for (const auto& [k, v] : times.items()) pil[k] = v.get<double>();
  }

  // Best of three wall times of a vips command, minus the best time of a command that
  // only starts vips and copies a one-pixel image (process start and library load).
  double time_command(const std::string& cmd) const {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (std::system(cmd.c_str()) != 0) return 0.0;
      best = std::min(best,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  }

  void run_vips() {
    const std::string env = "VIPS_CONCURRENCY=1 vips copy ";
    const std::string d = dir.string() + "/";
    if (std::system(("vips black " + d + "tiny.v 1 1 >/dev/null 2>&1").c_str()) != 0) return;
    const double start = time_command(env + d + "tiny.v " + d + "tiny2.v");
    if (std::system((env + d + "photo.jpg " + d + "photo.v").c_str()) != 0) return;
    vips["decode_jpeg"] = time_command(env + d + "photo.jpg " + d + "out.v") - start;
    vips["decode_png"] = time_command(env + d + "photo.png " + d + "out.v") - start;
    vips["encode_jpeg"] = time_command(env + d + "photo.v " + d + "out.jpg[Q=90]") - start;
    // Same settings on both sides: zlib level 6 with adaptive row filters, and level 0
    // unfiltered (the cutout setting).
    vips["encode_png"] =
        time_command(env + d + "photo.v " + d + "'out.png[compression=6,filter=all]'") - start;
    vips["encode_png_level0"] =
        time_command(env + d + "photo.v " + d + "'out.png[compression=0,filter=none]'") - start;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs `op` under the benchmark loop and reports the ratio against `baseline` seconds.
void measure(benchmark::State& state, double baseline, const std::function<void()>& op) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    op();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double ours = total / double(state.iterations());
  state.counters["ours_ms"] = ours * 1e3;
  if (baseline > 0) {
    state.counters["baseline_ms"] = baseline * 1e3;
    state.counters["x_faster"] = baseline / ours;
  }
}

int lanczos_height() { return int(std::lround(kHeight * 1024.0 / kWidth)); }

void BM_Lanczos1024(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, f.pil["lanczos_1024"], [&] {
    benchmark::DoNotOptimize(
        app::image::resize(f.photo, 1024, lanczos_height(), app::image::Filter::kLanczos));
  });
}
void BM_Bilinear1024x1024(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, f.pil["bilinear_1024x1024"], [&] {
    benchmark::DoNotOptimize(
        app::image::resize(f.photo, 1024, 1024, app::image::Filter::kBilinear));
  });
}
void BM_Median3x3(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, f.pil["median_3x3"],
          [&] { benchmark::DoNotOptimize(app::image::median_filter(f.photo, 3)); });
}
void BM_Grey(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, f.pil["grey"], [&] { benchmark::DoNotOptimize(app::image::to_grey(f.photo)); });
}
// Float planes of the photo's grey: a bilinear enlargement (as the text toolkit enlarges
// its reduced grounds) and a Lanczos reduction.
void BM_PlaneBilinear250To2000(benchmark::State& state) {
  Fixture& f = fixture();
  const app::image::Plane small =
      app::image::resize(app::image::to_plane(f.photo), 250, 250, app::image::Filter::kBox);
  measure(state, f.pil["plane_bilinear_250_to_2000"], [&] {
    benchmark::DoNotOptimize(app::image::resize(small, 2000, 2000, app::image::Filter::kBilinear));
  });
}
void BM_PlaneLanczos1024(benchmark::State& state) {
  Fixture& f = fixture();
  const app::image::Plane plane = app::image::to_plane(f.photo);
  measure(state, f.pil["plane_lanczos_1024"], [&] {
    benchmark::DoNotOptimize(
        app::image::resize(plane, 1024, lanczos_height(), app::image::Filter::kLanczos));
  });
}
void BM_DecodeJpeg(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, f.vips["decode_jpeg"],
          [&] { benchmark::DoNotOptimize(app::image::decode(f.jpeg)); });
}
void BM_EncodeJpeg(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, f.vips["encode_jpeg"], [&] {
    benchmark::DoNotOptimize(app::image::encode_jpeg(f.photo, {90, false}));
  });
}
void BM_DecodePng(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, f.vips["decode_png"],
          [&] { benchmark::DoNotOptimize(app::image::decode(f.png)); });
}
void BM_EncodePng(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, f.vips["encode_png"], [&] {
    benchmark::DoNotOptimize(app::image::encode_png(f.photo, {6, false}));
  });
}

void BM_EncodePngLevel0(benchmark::State& state) {
  Fixture& f = fixture();
  measure(state, f.vips["encode_png_level0"], [&] {
    benchmark::DoNotOptimize(app::image::encode_png(f.photo, {0, false}));
  });
}

BENCHMARK(BM_Lanczos1024)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Bilinear1024x1024)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Median3x3)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Grey)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PlaneBilinear250To2000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PlaneLanczos1024)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodeJpeg)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_EncodeJpeg)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodePng)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_EncodePngLevel0)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
