// Font catalogue benchmarks over every installed font, in an index folder of their own:
//  - cold build: face list, registry and six fingerprint matrices from nothing, against
//    reading every font file's bytes once (x_read_fonts);
//  - warm load: the registry and the six matrices from disk, interleaved with reading the
//    same files' bytes (x_read_index; the goal is at most 5), and the face list likewise;
//  - one match of a six-glyph crop, interleaved with libjpeg-turbo itself decoding a
//    2000 x 2000 JPEG page into a reused buffer (x_decode); each run uses a new glyph height, so
//    the size cache does not help.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/common/fs.h"
#include "app/font_match/font_match.h"
#include "app/image/image.h"
#include "app/text_toolkit/char_class.h"
#include "app/text_toolkit/rendering.h"
#include "codec_floor.h"
#include "interleave.h"

namespace {

namespace fs = std::filesystem;
namespace fm = app::font_match;
using Clock = std::chrono::steady_clock;

const std::u32string kChars = U"限时特惠新品";
const std::string kFace = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A fresh application-data folder for this run (ZELVOR_APP_DATA_DIR), removed at exit.
const fs::path& data_dir() {
  static const bench::TempDir dir("font-bench");
  static const bool set = setenv("ZELVOR_APP_DATA_DIR", dir.path().c_str(), 1) == 0;
  (void)set;
  return dir.path();
}

std::vector<fs::path> index_files() {
  std::vector<fs::path> out = {fm::index_root() / "v2" / "fonts.json"};
  for (char32_t c : kChars) {
    out.push_back(fm::index_root() / "v2" / "fp" / (std::to_string(uint32_t(c)) + ".npy"));
  }
  return out;
}

size_t read_all(const std::vector<fs::path>& files) {
  size_t n = 0;
  for (const fs::path& p : files) n += app::read_file_bytes(p).size();
  return n;
}

// A 2000 x 2000 page with shading and grain, so that its JPEG decodes at a typical
// speed (a flat page is almost all zero coefficients).
app::image::Image textured_page() {
  app::image::Image img(2000, 2000, 3);
  uint32_t h = 12345;
  for (int y = 0; y < 2000; ++y) {
    for (int x = 0; x < 2000; ++x) {
      h = h * 1664525u + 1013904223u;
      const int grain = int(h >> 28) - 8;
      for (int c = 0; c < 3; ++c) {
        img.at(x, y, c) = uint8_t(std::clamp(120 + (x + 2 * y) / 40 + 30 * c + grain, 0, 255));
      }
    }
  }
  return img;
}

void BM_FontIndexColdBuild(benchmark::State& state) {
  data_dir();
  std::vector<fs::path> fonts;
  for (const fm::FaceEntry& f : fm::list_fonts(true)) {
    if (fonts.empty() || fonts.back() != f.path) fonts.push_back(f.path);
  }
  size_t faces = 0, registry = 0;
  const bench::Interleaved r = bench::run_interleaved(
      state,
      [&] {
        fs::remove_all(fm::index_root());  // not timed
        const auto t0 = Clock::now();
        faces = fm::list_fonts(true).size();
        registry = fm::ensure_index(kChars, {}, true).registry.size();
        return seconds_since(t0);
      },
      [&] { benchmark::DoNotOptimize(read_all(fonts)); }, "x_read_fonts");
  state.counters["faces"] = double(faces);
  state.counters["cjk_fonts"] = double(registry);
  state.counters["build_ms"] = r.ours_s * 1e3;
}
BENCHMARK(BM_FontIndexColdBuild)->Iterations(3)->Unit(benchmark::kMillisecond);

// Times `load` interleaved with reading the bytes of `files`, and reports the ratio as
// counter `ratio_name` and the files' size in KiB as `size_name`.
template <typename Load>
void against_reading(benchmark::State& state, const std::vector<fs::path>& files, Load load,
                     const char* ratio_name, const char* size_name) {
  bench::run_interleaved(
      state, [&] { benchmark::DoNotOptimize(load()); },
      [&] { benchmark::DoNotOptimize(read_all(files)); }, ratio_name);
  state.counters[size_name] = double(read_all(files)) / 1024.0;
}

void BM_FontIndexWarmLoad(benchmark::State& state) {
  data_dir();
  fm::list_fonts();
  fm::ensure_index(kChars);
  against_reading(
      state, index_files(), [] { return fm::ensure_index(kChars); }, "x_read_index", "index_kb");
}
BENCHMARK(BM_FontIndexWarmLoad)->Unit(benchmark::kMicrosecond);

void BM_FaceListWarmLoad(benchmark::State& state) {
  data_dir();
  fm::list_fonts();
  against_reading(
      state, {fm::index_root() / "list-v4.json"}, [] { return fm::list_fonts(); }, "x_read_list",
      "list_kb");
}
BENCHMARK(BM_FaceListWarmLoad)->Unit(benchmark::kMicrosecond);

void BM_MatchSixGlyphs(benchmark::State& state) {
  data_dir();
  const fm::FontIndex ix = fm::ensure_index(kChars);
  const std::string page = app::image::encode_jpeg(textured_page(), {90, false});
  bench::CodecFloor floor;
  int size = 18;
  const bench::Interleaved r = bench::run_interleaved(
      state,
      [&] {
        // Samples of a new glyph height every round, drawn outside the timing.
        std::vector<fm::GlyphSample> samples;
        for (char32_t c : kChars) {
          auto m = app::text_toolkit::render_text_alpha(
              app::text_toolkit::u32_to_utf8(std::u32string(1, c)), kFace, size);
          if (m) samples.push_back({c, std::move(*m)});
        }
        size += 1;
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(fm::match_font(samples, ix.registry, ix.matrices, 5));
        return seconds_since(t0);
      },
      [&] {
        floor.decode(page);
        benchmark::DoNotOptimize(floor.pixels().data());
      },
      "x_decode");
  state.counters["match_ms"] = r.ours_s * 1e3;
}
BENCHMARK(BM_MatchSixGlyphs)->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
