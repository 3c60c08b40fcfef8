// Instruction benchmark: 「把5折改成3折」 over 50 product images of 1500 x 1500 (five
// layouts, ten files each): one model question per layout to a local chat endpoint that
// answers at once, the hit line measured, banked and applied to every file, against
// reading, decoding, encoding (JPEG 95, 4:4:4) and writing the same files. Both run on
// every usable core in alternating rounds (bench/interleave.h). Reports "x_floor" =
// instruction time / floor time of the medians, "x_floor_min" of the minima (the goal is
// at most 4), and the files written.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/batch_edit/instruction_edit.h"
#include "app/common/fs.h"
#include "app/http/http_server.h"
#include "app/image/image.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/detection.h"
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

// A grainy colour field with a dark panel at the right (its place sets the layout) and
// eight text lines at the left, one of them 「限时5折」; the sale line's place is returned.
image::Image make_card(int k, Rect& sale) {
  const int panel_x0 = 840 + k * 110;
  ColorPlane p = bench_batch_edit::grainy_ground(k, 1500, panel_x0, panel_x0 + 180);
  const char* lines[] = {"新品上市 限时特惠", "Premium Cotton", "¥199.00 包邮", "买二送一 仅限今日",
                         "高品质 纯棉面料"};
  for (int i = 0; i < 8; ++i) {
    const bool is_sale = i == 0;  // the first block of every layout: see the endpoint
    const double size = is_sale ? 64 : 34 + (i * 11 + k * 3) % 24;
    const auto a = render_mixed_alpha(is_sale ? "限时5折" : lines[(i + k) % 5],
                                      {{"cjk", kCjk}, {"latin", kLatin}}, size, {}, 4);
    if (!a) continue;
    const int x = 80, y = 60 + i * 170;
    p = composite_text(p, *a, {30, 25, 20}, x, y);
    if (is_sale) sale = Rect{x, y, x + a->width, y + a->height};
  }
  return to_image(p);
}

struct Batch {
  fs::path dir = fs::temp_directory_path() / ("instruction-bench-" + std::to_string(::getpid()));
  fs::path floor_out = dir / "floor";
  std::vector<std::string> files;
  std::string reply;  // the model's answer, the same for every layout
  std::atomic<size_t> asked{0};
  std::unique_ptr<app::http::HttpServer> server;
  std::thread serving;

  Batch() {
    fs::create_directories(floor_out);
    fs::create_directories(dir / "fonts");
    fs::create_symlink(kCjk, dir / "fonts" / "NotoSansCJK-Bold.ttc");
    fs::create_symlink(kLatin, dir / "fonts" / "DejaVuSans-Bold.ttf");
    ::setenv("ZELVOR_FONT_DIRS", (dir / "fonts").c_str(), 1);
    ::setenv("ZELVOR_APP_DATA_DIR", (dir / "data").c_str(), 1);
    for (int k = 0; k < 5; ++k) {
      Rect sale;
      const image::Image card = make_card(k, sale);
      const auto blocks = detect_text_blocks(luminance(card));
      const int cx = (sale.x0 + sale.x1) / 2, cy = (sale.y0 + sale.y1) / 2;
      int no = 0;
      for (size_t b = 0; b < blocks.size(); ++b) {
        const Rect& r = blocks[b].bbox;
        if (!no && r.x0 <= cx && cx < r.x1 && r.y0 <= cy && cy < r.y1) no = int(b) + 1;
      }
      // Questions about the layouts come in any order, so every layout has its sale line
      // under the same block number.
      const std::string r =
          json::array({{{"i", no}, {"original", "限时5折"}, {"new", "限时3折"}}}).dump();
      if (no == 0 || (!reply.empty() && r != reply)) {
        std::fprintf(stderr, "layout %d: the sale line is block %d\n", k, no);
        std::abort();
      }
      reply = r;
      for (int j = 0; j < 10; ++j) {
        const std::string path = (dir / ("card" + std::to_string(j * 5 + k) + ".jpg")).string();
        app::atomic_write_text(path, image::encode_jpeg(card, {85 + j % 10, false}));
      }
    }
    for (int i = 0; i < 50; ++i)
      files.push_back((dir / ("card" + std::to_string(i) + ".jpg")).string());

    // The chat endpoint: answers every question at once.
    server = std::make_unique<app::http::HttpServer>(
        app::http::ServerOptions{},
        [this](app::http::Request&) {
          ++asked;
          const std::string& content = reply;
          app::http::Response r;
          r.headers = {{"Content-Type", "application/json"}};
          r.body = json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}
                       .dump();
          return r;
        },
        [](app::http::RequestFault, const std::string&) { return app::http::Response{400}; });
    server->bind();
    serving = std::thread([this] { server->serve_forever(); });
    const std::string models = (dir / "models.json").string();
    app::atomic_write_text(
        models, json::array({{{"id", "locator"},
                              {"url", "http://127.0.0.1:" + std::to_string(server->port()) + "/v1"},
                              {"apiKey", "sk-bench"}}})
                    .dump());
    ::setenv("OMBRIX_MODELS_FILE", models.c_str(), 1);
  }
  ~Batch() {
    server->stop();
    serving.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Batch& batch() {
  static Batch b;
  return b;
}

void floor_all(const Batch& b) { bench_batch_edit::rewrite_floor(b.files, b.floor_out); }

void BM_Instruction50(benchmark::State& state) {
  Batch& b = batch();
  size_t written = 0, changes = 0, errors = 0, groups = 0;
  int run = 0;
  const bench::Interleaved timing = bench::run_interleaved(
      state,
      [&] {
        const fs::path out = b.dir / ("out" + std::to_string(run++));
        const json r =
            app::batch_edit::instruction_edit(b.files, "把5折改成3折", std::nullopt, true, {}, out);
        written = r["outputs"].size();
        changes = r["total_changes"].get<size_t>();
        errors = r["errors"].size();
        groups = r["images"].size();
      },
      [&] { floor_all(b); }, "x_floor");
  state.counters["instruction_ms"] = timing.ours_s * 1e3;
  state.counters["floor_ms"] = timing.baseline_s * 1e3;
  state.counters["written"] = double(written);
  state.counters["changes"] = double(changes);
  state.counters["errors"] = double(errors);
  state.counters["groups"] = double(groups);
  state.counters["questions"] = double(b.asked) / double(state.iterations());
}
BENCHMARK(BM_Instruction50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The instruction over the first 10 and the first 50 files: per-file time and peak memory
// (bench_batch_edit::scale_counters).
void BM_InstructionScale(benchmark::State& state) {
  Batch& b = batch();
  int run = 0;
  bench_batch_edit::scale_counters(state, [&](size_t n) {
    const std::vector<std::string> files(b.files.begin(), b.files.begin() + long(n));
    const fs::path out = b.dir / ("scale" + std::to_string(run++));
    benchmark::DoNotOptimize(
        app::batch_edit::instruction_edit(files, "把5折改成3折", std::nullopt, true, {}, out));
    std::error_code ec;
    fs::remove_all(out, ec);
  });
}
BENCHMARK(BM_InstructionScale)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
