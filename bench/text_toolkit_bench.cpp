// Text toolkit benchmarks. Detection and the ink primitives are measured against the
// time libjpeg-turbo itself takes to decode the same pixels from JPEG into a reused buffer
// (bench/codec_floor.h), a cost every caller pays anyway; each reports "x_decode" = our
// time / decode time (the goal for detection is at most 1). Everything runs with the
// allocator settings the server makes at start (freed planes reused by the next call).
// Rendering reports glyphs per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "app/block_pool/block_pool.h"
#include "app/common/allocator.h"
#include "app/image/image.h"
#include "app/text_toolkit/background.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/detection.h"
#include "app/text_toolkit/rendering.h"
#include "codec_floor.h"
#include "interleave.h"

namespace {

using namespace app::text_toolkit;
namespace image = app::image;
using Clock = std::chrono::steady_clock;

const std::string kCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
const std::string kLatin = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

void fill(ColorPlane& p, const Rect& r, std::array<float, 3> c) {
  for (int y = std::max(0, r.y0); y < std::min(p.height, r.y1); ++y) {
    for (int x = std::max(0, r.x0); x < std::min(p.width, r.x1); ++x) {
      std::copy(c.begin(), c.end(), p.px(x, y));
    }
  }
}

// 40 lines of CJK and Latin text drawn onto `page`, four of them white on red or
// near-black buttons.
void draw_text_lines(ColorPlane& page) {
  const char* lines[] = {"新品上市 限时特惠", "Premium Cotton 100%", "¥199.00 包邮",
                         "买二送一 仅限今日", "Size S M L XL",       "高品质 纯棉面料"};
  for (int i = 0; i < 40; ++i) {
    const int col = i % 2;
    const int row = i / 2;
    const int x = 60 + col * 980;
    const int y = 40 + row * 97;
    const double size = 30 + (i * 7) % 24;
    const std::string text = lines[i % 6];
    const std::optional<CoverageMap> a =
        render_mixed_alpha(text, {{"cjk", kCjk}, {"latin", kLatin}}, size, {}, 4);
    if (!a) continue;
    std::array<float, 3> ink{30, 30, 30};
    if (i % 10 == 3) {
      // A button behind the line: white text on red or on near-black.
      const std::array<float, 3> ground =
          i % 20 == 3 ? std::array<float, 3>{210, 30, 40} : std::array<float, 3>{25, 25, 35};
      fill(page, Rect{x - 24, y - 16, x + a->width + 24, y + a->height + 16}, ground);
      ink = {255, 255, 255};
    }
    page = composite_text(page, *a, ink, x, y);
  }
}

// A flat 2000 x 2000 page: a slight vertical grade and the text lines. Its JPEG is
// almost all zero coefficients and decodes unusually fast.
image::Image make_flat_page() {
  ColorPlane page(2000, 2000);
  for (int y = 0; y < 2000; ++y) {
    for (int x = 0; x < 2000; ++x) {
      float* p = page.px(x, y);
      p[0] = 250 - y * 0.02f;
      p[1] = 246 - y * 0.03f;
      p[2] = 240 - y * 0.05f;
    }
  }
  draw_text_lines(page);
  return to_image(page);
}

// Deterministic value noise in [-1, 1] per pixel.
float noise(uint32_t x, uint32_t y) {
  uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return float(h & 0xFFFF) / 32767.5f - 1.f;
}

// A 2000 x 2000 product photograph: a warm studio backdrop graded diagonally with a
// soft vignette and sensor noise, a lit product (a shaded cylinder with a highlight and
// a cast shadow), a textured fabric swatch and a blue colour panel, then the text lines.
image::Image make_product_photo() {
  ColorPlane page(2000, 2000);
  for (int y = 0; y < 2000; ++y) {
    for (int x = 0; x < 2000; ++x) {
      const float u = x / 2000.f, v = y / 2000.f;
      const float dx = u - 0.5f, dy = v - 0.45f;
      const float vignette = 1.f - 0.35f * (dx * dx + dy * dy);
      const float n = 6.f * noise(x, y);
      float* p = page.px(x, y);
      p[0] = (238 - 30 * v + 8 * std::sin(7 * u + 3 * v)) * vignette + n;
      p[1] = (226 - 38 * v + 6 * std::sin(5 * u - 4 * v)) * vignette + n;
      p[2] = (214 - 50 * u * v) * vignette + n;
    }
  }
  // The product: a vertical cylinder lit from the left, its shadow to the right.
  for (int y = 1050; y < 1900; ++y) {
    for (int x = 1300; x < 1900; ++x) {
      const float t = (x - 1300) / 600.f;
      float* p = page.px(x, y);
      const float shade = std::cos((t - 0.3f) * 2.6f);
      const float n = 4.f * noise(x + 7, y + 3);
      p[0] = std::clamp(70 + 150 * shade + n, 0.f, 255.f);
      p[1] = std::clamp(95 + 120 * shade + n, 0.f, 255.f);
      p[2] = std::clamp(60 + 90 * shade + n, 0.f, 255.f);
    }
    for (int x = 1900; x < 2000; ++x) {
      float* p = page.px(x, y);
      for (int c = 0; c < 3; ++c) p[c] *= 0.7f + 0.003f * (x - 1900);
    }
  }
  // A fabric swatch: a woven texture of two frequencies.
  for (int y = 1100; y < 1800; ++y) {
    for (int x = 100; x < 900; ++x) {
      const float weave = 18 * std::sin(x * 0.9f) * std::sin(y * 0.9f) + 10 * noise(x, y + 11);
      float* p = page.px(x, y);
      p[0] = std::clamp(180 + weave, 0.f, 255.f);
      p[1] = std::clamp(150 + weave, 0.f, 255.f);
      p[2] = std::clamp(120 + weave, 0.f, 255.f);
    }
  }
  // A colour panel graded left to right.
  for (int y = 600; y < 900; ++y) {
    for (int x = 1100; x < 1950; ++x) {
      float* p = page.px(x, y);
      const float n = 3.f * noise(x + 5, y);
      p[0] = 40 + 0.05f * (x - 1100) + n;
      p[1] = 90 + 0.08f * (x - 1100) + n;
      p[2] = 200 - 0.03f * (x - 1100) + n;
    }
  }
  for (float& v : page.data) v = std::clamp(v, 0.f, 255.f);
  draw_text_lines(page);
  return to_image(page);
}

// One test image with its JPEG and an 800 x 800 crop; decoding them is the baseline, the
// floor every caller pays before any text work.
struct Case {
  image::Image page;
  std::string page_jpeg = image::encode_jpeg(page, {90, false});
  image::Image crop = image::crop(page, 600, 0, 1400, 800);
  std::string crop_jpeg = image::encode_jpeg(crop, {90, false});
  GreyPlane page_grey = luminance(page);

  explicit Case(image::Image img) : page(std::move(img)) {}
};

// Case 0: the product photograph (the honest baseline); case 1: the flat page.
Case& fixture(int which) {
  static Case photo(make_product_photo());
  static Case flat(make_flat_page());
  return which == 0 ? photo : flat;
}

// `body` interleaved with the codec library decoding `jpeg`: "x_decode" = our median /
// decode median.
template <typename F>
void timed(benchmark::State& state, const std::string& jpeg, F&& body) {
  static const bool server_settings = [] {
    app::keep_large_buffers();
    app::block_pool::enable();
    return true;
  }();
  benchmark::DoNotOptimize(server_settings);
  static bench::CodecFloor floor;
  bench::run_interleaved(
      state, body,
      [&] {
        floor.decode(jpeg);
        benchmark::DoNotOptimize(floor.pixels().data());
      },
      "x_decode");
}

void BM_DecodeJpeg(benchmark::State& state) {
  Case& f = fixture(int(state.range(0)));
  timed(state, f.page_jpeg, [&] { benchmark::DoNotOptimize(image::decode(f.page_jpeg)); });
}
BENCHMARK(BM_DecodeJpeg)->ArgName("flat")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DetectTextBlocks2000(benchmark::State& state) {
  Case& f = fixture(int(state.range(0)));
  size_t blocks = 0;
  timed(state, f.page_jpeg, [&] { blocks = detect_text_blocks(f.page_grey).size(); });
  state.counters["blocks"] = double(blocks);
}
BENCHMARK(BM_DetectTextBlocks2000)->ArgName("flat")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LuminanceAndDetect2000(benchmark::State& state) {
  Case& f = fixture(int(state.range(0)));
  timed(state, f.page_jpeg,
        [&] { benchmark::DoNotOptimize(detect_text_blocks(luminance(f.page)).size()); });
}
BENCHMARK(BM_LuminanceAndDetect2000)
    ->ArgName("flat")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_InkAlphaAndColor800(benchmark::State& state) {
  Case& f = fixture(int(state.range(0)));
  const GreyPlane grey = luminance(f.crop);
  const Rect whole{0, 0, 800, 800};
  timed(state, f.crop_jpeg, [&] {
    benchmark::DoNotOptimize(ink_alpha(grey, whole, 0.1, Polarity::kDark));
    benchmark::DoNotOptimize(ink_color(f.crop, whole, 0.75, Polarity::kDark));
  });
}
BENCHMARK(BM_InkAlphaAndColor800)->ArgName("flat")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// rebuild_background of a 600 x 120 hole in the 2000 x 2000 page, interleaved with
// decoding the page's JPEG (goal: x_decode at most 1). Holes: 0 over a text line of the
// flat page and 1 over the backdrop of the photograph (band method), 2 across the edge
// of the product and the backdrop (diffusion). The second argument picks the pure form
// (which copies the whole 48 MB float plane) or the in-place form.
void BM_RebuildBackground2000(benchmark::State& state) {
  const int which = int(state.range(0));
  const bool in_place = state.range(1) != 0;
  Case& f = fixture(which == 0 ? 1 : 0);
  const ColorPlane plane = to_color_plane(f.page);
  const Rect hole_rect = which == 0   ? Rect{60, 40, 660, 160}
                         : which == 1 ? Rect{60, 330, 660, 450}
                                      : Rect{1000, 1300, 1600, 1420};
  Mask hole(plane.width, plane.height);
  for (int y = hole_rect.y0; y < hole_rect.y1; ++y) {
    for (int x = hole_rect.x0; x < hole_rect.x1; ++x) hole.set(x, y, true);
  }
  FillMethod method = FillMethod::kNone;
  ColorPlane work = plane;
  timed(state, f.page_jpeg, [&] {
    if (in_place) {
      rebuild_background_in_place(work, hole, 1.2, &method);
    } else {
      benchmark::DoNotOptimize(rebuild_background(plane, hole, 1.2, &method));
    }
  });
  state.counters["diffusion"] = method == FillMethod::kDiffusion ? 1 : 0;
}
BENCHMARK(BM_RebuildBackground2000)
    ->ArgNames({"hole", "in_place"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_RenderCjkLine(benchmark::State& state) {
  const std::string text = "新品上市限时特惠买二送一仅限今日高品质纯棉";  // 20 characters
  for (auto _ : state) {
    benchmark::DoNotOptimize(render_text_alpha(text, kCjk, 48, 8, 0));
  }
  state.SetItemsProcessed(state.iterations() * 20);
  state.counters["glyphs_per_s"] =
      benchmark::Counter(double(state.iterations() * 20), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderCjkLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
