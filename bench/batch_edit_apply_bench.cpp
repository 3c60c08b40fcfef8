// Batch-edit apply benchmark: 50 product images of 1500 x 1500 (five layouts in five
// colour schemes, ten files each), every group's task calibrated on its other nine
// images, one span cloned from the glyph bank and one price redrawn in fonts per image,
// against reading, decoding, encoding (JPEG 95, 4:4:4) and writing the same files: the
// floor an edit that writes every image cannot beat. Both run on every usable core in
// alternating rounds (bench/interleave.h).
// Reports "x_floor" = apply time / floor time of the medians, "x_floor_min" of the minima
// (the goal is at most 3).
//
// Before / after / ground-truth strips of the edited lines of one image per layout are
// written as PNG into bench-output/batch-edit-apply/ of the build folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/batch_edit/detail/internal.h"
#include "app/batch_edit/text_edit.h"
#include "app/common/fs.h"
#include "app/image/image.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/rendering.h"
#include "batch_edit_fixtures.h"
#include "interleave.h"

namespace {

using namespace app::text_toolkit;
namespace image = app::image;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

using bench_batch_edit::kCjk;
using bench_batch_edit::kLatin;

struct Scheme {
  std::array<float, 3> top, bottom, ink;
};
const Scheme kSchemes[5] = {{{250, 244, 236}, {236, 222, 206}, {40, 30, 30}},
                            {{228, 240, 252}, {200, 220, 245}, {30, 40, 110}},
                            {{240, 252, 240}, {214, 238, 214}, {20, 100, 40}},
                            {{255, 240, 250}, {240, 214, 232}, {120, 20, 60}},
                            {{252, 250, 230}, {240, 232, 190}, {90, 60, 10}}};

// A glyph drawn with its ink bottom on `bottom`; [character, ink box].
json glyph(ColorPlane& p, const std::string& ch, const std::string& font, double size,
           const std::array<float, 3>& ink, int x, int bottom) {
  const auto a = render_text_alpha(ch, font, size, 4);
  const int top = bottom - a->height;
  p = composite_text(p, *a, ink, x, top);
  Rect b{a->width, a->height, -1, -1};
  for (int y = 0; y < a->height; ++y)
    for (int xx = 0; xx < a->width; ++xx)
      if (a->at(xx, y) > 0.35f)
        b = {std::min(b.x0, xx), std::min(b.y0, y), std::max(b.x1, xx + 1), std::max(b.y1, y + 1)};
  return json::array(
      {ch, app::batch_edit::rect_json({x + b.x0, top + b.y0, x + b.x1, top + b.y1})});
}

json segment(const json& glyphs, const std::array<float, 3>& ink, double size) {
  std::string text;
  Rect box = *app::batch_edit::rect_from_json(glyphs[0][1]);
  for (const auto& g : glyphs) {
    text += g[0].get<std::string>();
    box = hull(box, *app::batch_edit::rect_from_json(g[1]));
  }
  return {{"text", text},
          {"glyphs", glyphs},
          {"ink_bbox", app::batch_edit::rect_json(box)},
          {"font_path", kLatin},
          {"font_paths", {{"latin", kLatin}, {"cjk", kCjk}}},
          {"size", size},
          {"ink", {int(ink[0]), int(ink[1]), int(ink[2])}}};
}

struct Card {
  ColorPlane plane;
  json sale, offer, price;  // 「5折」, 「满3件」, 「¥99」
};

Card make_card(int k, bool truth) {
  const Scheme& s = kSchemes[k];
  const int n = 1500;
  ColorPlane p(n, n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      for (int c = 0; c < 3; ++c)
        p.px(x, y)[c] = s.top[c] + (s.bottom[c] - s.top[c]) * float(y) / n;
  const int x0 = 150 + k * 40, y0 = 300 + k * 60;
  Card c;
  c.sale = segment(json::array({glyph(p, truth ? "3" : "5", kLatin, 60, s.ink, x0, y0),
                                glyph(p, "折", kCjk, 60, s.ink, x0 + 48, y0)}),
                   s.ink, 60);
  c.offer = segment(json::array({glyph(p, "满", kCjk, 60, s.ink, x0, y0 + 120),
                                 glyph(p, "3", kLatin, 60, s.ink, x0 + 70, y0 + 120),
                                 glyph(p, "件", kCjk, 60, s.ink, x0 + 112, y0 + 120)}),
                    s.ink, 60);
  c.price = segment(json::array({glyph(p, "¥", kLatin, 50, s.ink, x0 + 600, y0),
                                 glyph(p, truth ? "8" : "9", kLatin, 50, s.ink, x0 + 636, y0),
                                 glyph(p, "9", kLatin, 50, s.ink, x0 + 670, y0)}),
                    s.ink, 50);
  c.plane = std::move(p);
  return c;
}

json line_box(const json& a, const json& b) {
  return app::batch_edit::rect_json(hull(*app::batch_edit::rect_from_json(a["ink_bbox"]),
                                         *app::batch_edit::rect_from_json(b["ink_bbox"])));
}

struct Batch {
  fs::path dir = fs::temp_directory_path() / ("batch-apply-bench-" + std::to_string(::getpid()));
  fs::path out = dir / "out", floor_out = dir / "floor";
  std::vector<std::string> files;
  json tasks = json::array();
  std::vector<Card> cards, truths;
  Batch() {
    fs::create_directories(out);
    fs::create_directories(floor_out);
    for (int k = 0; k < 5; ++k)
      cards.push_back(make_card(k, false)), truths.push_back(make_card(k, true));
    std::vector<std::vector<std::string>> groups(5);
    for (int i = 0; i < 50; ++i) {
      const std::string path = (dir / ("card" + std::to_string(i) + ".jpg")).string();
      image::JpegOptions o{90 + i % 5, false};
      app::atomic_write_text(path, image::encode_jpeg(to_image(cards[size_t(i % 5)].plane), o));
      files.push_back(path);
      groups[size_t(i % 5)].push_back(path);
    }
    for (int k = 0; k < 5; ++k) {
      const Card& c = cards[size_t(k)];
      const auto& ink = kSchemes[k].ink;
      auto base = [&](const std::string& id, const json& box, const json& segs,
                      const char* original, const char* nw) {
        return json{{"id", id},
                    {"file", groups[size_t(k)][0]},
                    {"applies_to", groups[size_t(k)]},
                    {"enabled", true},
                    {"brand_font", ""},
                    {"font_path", kLatin},
                    {"bbox", box},
                    {"ink_bbox", box},
                    {"ink", {int(ink[0]), int(ink[1]), int(ink[2])}},
                    {"polarity", "dark"},
                    {"original", original},
                    {"new", nw},
                    {"segments", segs}};
      };
      tasks.push_back(base("sale" + std::to_string(k), line_box(c.sale, c.offer),
                           json::array({c.sale, c.offer}), "5折 满3件", "3折 满3件"));
      tasks.push_back(base("price" + std::to_string(k), c.price["ink_bbox"], json::array({c.price}),
                           "¥99", "¥89"));
    }
  }
  ~Batch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Batch& batch() {
  static Batch b;
  return b;
}

void floor_all(const Batch& b) { bench_batch_edit::rewrite_floor(b.files, b.floor_out); }

// Before / after / truth of the edited lines of the first image of each layout.
void write_strips(const Batch& b, const json& result) {
  const fs::path dir = fs::path(APP_BINARY_DIR) / "bench-output" / "batch-edit-apply";
  fs::create_directories(dir);
  for (int k = 0; k < 5; ++k) {
    // File k is the first of layout k; results come in order of first filing.
    const json* res = nullptr;
    for (const auto& r : result["results"])
      if (r.value("file", "") == b.files[size_t(k)]) res = &r;
    if (!res || !res->value("ok", false)) continue;
    const ColorPlane after = to_color_plane(image::read_image((*res)["output"].get<std::string>()));
    const ColorPlane before = to_color_plane(image::read_image(b.files[size_t(k)]));
    const Rect r = {150 + k * 40 - 20, 300 + k * 60 - 80, 150 + k * 40 + 760, 300 + k * 60 + 140};
    const ColorPlane parts[3] = {crop(before, r), crop(after, r),
                                 crop(b.truths[size_t(k)].plane, r)};
    ColorPlane strip(r.width(), r.height() * 3 + 8, 128.f);
    for (int i = 0; i < 3; ++i)
      for (int y = 0; y < r.height(); ++y)
        std::copy_n(parts[i].px(0, y), size_t(r.width()) * 3,
                    strip.px(0, i * (r.height() + 4) + y));
    app::atomic_write_text(dir / ("layout" + std::to_string(k) + "_before_after_truth.png"),
                           image::encode_png(to_image(strip)));
  }
}

void BM_Apply50(benchmark::State& state) {
  Batch& b = batch();
  json last;
  const bench::Interleaved r = bench::run_interleaved(
      state, [&] { last = app::batch_edit::apply_tasks(b.tasks, {}, b.out); },
      [&] { floor_all(b); }, "x_floor");
  int ok = 0;
  for (const auto& result : last["results"]) ok += result.value("ok", false);
  write_strips(b, last);
  state.counters["apply_ms"] = r.ours_s * 1e3;
  state.counters["floor_ms"] = r.baseline_s * 1e3;
  state.counters["files_ok"] = ok;
  state.counters["expanded"] = last.value("expanded", 0);
}
BENCHMARK(BM_Apply50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The tasks restricted to the first n files: per-file time and peak memory at 10 and 50
// (bench_batch_edit::scale_counters). With 10 files each layout has two.
void BM_ApplyScale(benchmark::State& state) {
  Batch& b = batch();
  bench_batch_edit::scale_counters(state, [&](size_t n) {
    const std::set<std::string> first(b.files.begin(), b.files.begin() + long(n));
    json tasks = b.tasks;
    for (auto& t : tasks) {
      json kept = json::array();
      for (const auto& f : t["applies_to"])
        if (first.count(f.get<std::string>())) kept.push_back(f);
      t["applies_to"] = std::move(kept);
    }
    benchmark::DoNotOptimize(app::batch_edit::apply_tasks(tasks, {}, b.out));
  });
}
BENCHMARK(BM_ApplyScale)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
