// Image module benchmarks on a 4000 x 3000 RGB photo. Raster operations are compared with
// the reference imaging library timing the same operation on the same pixels (library time
// only, interpreter start excluded); encoders with the vips command line writing the same
// file on one thread; decoders with the codec library itself decoding into a reused buffer
// (bench/codec_floor.h). Ours and the baseline alternate round by round
// (bench/interleave.h); each benchmark reports "x_faster" = median baseline time / median
// ours (above 1 means we are faster), decoders "x_floor" = ours / floor (1 is the goal),
// each also as the ratio of the minima ("_min").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "app/block_pool/block_pool.h"
#include "app/common/allocator.h"
#include "app/common/fs.h"
#include "app/image/image.h"
#include "codec_floor.h"
#include "interleave.h"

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
  bench::TempDir dir{"image_bench"};
  std::string jpeg, png, webp;
  bench::CodecFloor floor;
  std::unique_ptr<bench::LineChild> pil;  // answers one timed operation per request
  bool vips_ok = false;

  Fixture() {
    // The allocator settings the server makes at start: freed images are reused by the next.
    app::keep_large_buffers();
    app::block_pool::enable();
    jpeg = app::image::encode_jpeg(photo, {90, false});
    png = app::image::encode_png(photo, {6, false});
    webp = app::image::encode_webp(photo, {80.f, false});
    write("photo.raw", std::string(photo.pixels.begin(), photo.pixels.end()));
    write("photo.jpg", jpeg);
    write("photo.png", png);
    pil = std::make_unique<bench::LineChild>(std::vector<std::string>{
        "/usr/bin/python3", APP_SOURCE_DIR "/bench/image_bench_baseline.py", path("photo.raw"),
        std::to_string(kWidth), std::to_string(kHeight)});
    vips_ok = std::system(("vips black " + path("tiny.v") + " 1 1 >/dev/null 2>&1").c_str()) == 0 &&
              std::system((kVips + path("photo.jpg") + " " + path("photo.v")).c_str()) == 0;
  }

  static constexpr const char* kVips = "VIPS_CONCURRENCY=1 vips copy ";
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir.path() / name, std::ios::binary)
        .write(bytes.data(), std::streamsize(bytes.size()));
  }

  // One run of the reference library's `op` in its interpreter (its own timing).
  double pil_once(const std::string& op) const {
    const std::optional<std::string> answer = pil->ask(op);
    if (!answer) return -1;
    try {
      return std::stod(*answer);
    } catch (const std::exception&) {
      return -1;
    }
  }

  // One vips command's wall time minus that of a command that only starts vips and
  // copies a one-pixel image (process start and library load), both in this round.
  double vips_once(const std::string& args) const {
    if (!vips_ok) return -1;
    auto wall = [](const std::string& cmd) {
      const auto t0 = std::chrono::steady_clock::now();
      if (std::system(cmd.c_str()) != 0) return -1.0;
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    const double start = wall(kVips + path("tiny.v") + " " + path("tiny2.v"));
    const double full = wall(kVips + args);
    return start < 0 || full < 0 ? -1 : std::max(full - start, 1e-6);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Our `op` interleaved with one baseline run per round; "x_faster" = baseline / ours.
void measure_pil(benchmark::State& state, const char* op_name, const std::function<void()>& op) {
  Fixture& f = fixture();
  bench::run_interleaved(
      state, op, [&] { return f.pil_once(op_name); }, "x_faster", true,
      "reference library baseline missing (/usr/bin/python3 with python3-pil)");
}
void measure_vips(benchmark::State& state, const std::string& args,
                  const std::function<void()>& op) {
  Fixture& f = fixture();
  bench::run_interleaved(
      state, op, [&] { return f.vips_once(args); }, "x_faster", true,
      "vips baseline missing (libvips-tools)");
}

int lanczos_height() { return int(std::lround(kHeight * 1024.0 / kWidth)); }

void BM_Lanczos1024(benchmark::State& state) {
  Fixture& f = fixture();
  measure_pil(state, "lanczos_1024", [&] {
    benchmark::DoNotOptimize(
        app::image::resize(f.photo, 1024, lanczos_height(), app::image::Filter::kLanczos));
  });
}
void BM_Bilinear1024x1024(benchmark::State& state) {
  Fixture& f = fixture();
  measure_pil(state, "bilinear_1024x1024", [&] {
    benchmark::DoNotOptimize(
        app::image::resize(f.photo, 1024, 1024, app::image::Filter::kBilinear));
  });
}
void BM_Median3x3(benchmark::State& state) {
  Fixture& f = fixture();
  measure_pil(state, "median_3x3",
              [&] { benchmark::DoNotOptimize(app::image::median_filter(f.photo, 3)); });
}
void BM_Grey(benchmark::State& state) {
  Fixture& f = fixture();
  measure_pil(state, "grey", [&] { benchmark::DoNotOptimize(app::image::to_grey(f.photo)); });
}
// Grey against copying the 36 MB input into a kept buffer: grey reads as much and writes a
// third of it, so memory bandwidth alone would put it near 1 ("x_memcpy", goal <= 1.1).
void BM_GreyVsMemcpy(benchmark::State& state) {
  Fixture& f = fixture();
  static std::vector<uint8_t> copy(f.photo.pixels.size());
  bench::run_interleaved(
      state, [&] { benchmark::DoNotOptimize(app::image::to_grey(f.photo)); },
      [&] {
        std::memcpy(copy.data(), f.photo.pixels.data(), copy.size());
        benchmark::DoNotOptimize(copy.data());
      },
      "x_memcpy");
}
// Float planes of the photo's grey: a bilinear enlargement (as the text toolkit enlarges
// its reduced grounds) and a Lanczos reduction.
void BM_PlaneBilinear250To2000(benchmark::State& state) {
  Fixture& f = fixture();
  const app::image::Plane small =
      app::image::resize(app::image::to_plane(f.photo), 250, 250, app::image::Filter::kBox);
  measure_pil(state, "plane_bilinear_250_to_2000", [&] {
    benchmark::DoNotOptimize(app::image::resize(small, 2000, 2000, app::image::Filter::kBilinear));
  });
}
void BM_PlaneLanczos1024(benchmark::State& state) {
  Fixture& f = fixture();
  const app::image::Plane plane = app::image::to_plane(f.photo);
  measure_pil(state, "plane_lanczos_1024", [&] {
    benchmark::DoNotOptimize(
        app::image::resize(plane, 1024, lanczos_height(), app::image::Filter::kLanczos));
  });
}
// Our decode (a new image each call, as every caller gets) against the codec library's.
void measure_decode(benchmark::State& state, const std::string& bytes) {
  Fixture& f = fixture();
  bench::run_interleaved(
      state, [&] { benchmark::DoNotOptimize(app::image::decode(bytes)); },
      [&] {
        f.floor.decode(bytes);
        benchmark::DoNotOptimize(f.floor.pixels().data());
      },
      "x_floor");
}
void BM_DecodeJpeg(benchmark::State& state) { measure_decode(state, fixture().jpeg); }
void BM_DecodeWebp(benchmark::State& state) { measure_decode(state, fixture().webp); }
void BM_EncodeJpeg(benchmark::State& state) {
  Fixture& f = fixture();
  measure_vips(state, f.path("photo.v") + " " + f.path("out.jpg") + "[Q=90]", [&] {
    benchmark::DoNotOptimize(app::image::encode_jpeg(f.photo, {90, false}));
  });
}
void BM_DecodePng(benchmark::State& state) { measure_decode(state, fixture().png); }
void BM_EncodePng(benchmark::State& state) {
  Fixture& f = fixture();
  // Same settings on both sides: zlib level 6 with adaptive row filters, and level 0
  // unfiltered (the cutout setting).
  measure_vips(state, f.path("photo.v") + " '" + f.path("out.png") + "[compression=6,filter=all]'",
               [&] {
                 benchmark::DoNotOptimize(app::image::encode_png(f.photo, {6, false}));
               });
}

void BM_EncodePngLevel0(benchmark::State& state) {
  Fixture& f = fixture();
  measure_vips(state, f.path("photo.v") + " '" + f.path("out.png") + "[compression=0,filter=none]'",
               [&] {
                 benchmark::DoNotOptimize(app::image::encode_png(f.photo, {0, false}));
               });
}

BENCHMARK(BM_Lanczos1024)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_Bilinear1024x1024)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_Median3x3)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_Grey)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_GreyVsMemcpy)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_PlaneBilinear250To2000)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_PlaneLanczos1024)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_DecodeJpeg)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_EncodeJpeg)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_DecodePng)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_DecodeWebp)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_EncodePngLevel0)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
