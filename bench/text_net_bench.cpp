// Text networks: detection of one 1500 x 1500 card of the quality corpus on one core
// after the network is loaded (the goal is at most 0.15 s), against the classical
// detector on the same card and against decoding the card's JPEG, in alternating rounds.
// The detection runs on a session of its own with one intra-op thread, the process pinned
// to one core. Reading one line is timed on the process's reader.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/image/image.h"
#include "app/onnx/onnx_runtime.h"
#include "app/text_net/detail/networks.h"
#include "app/text_net/text_net.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "interleave.h"

namespace {

namespace image = app::image;
namespace tn = app::text_net;

// A 1500 x 1500 grainy card: eight lines in regular and bold faces 16-72 px, one of them
// white in an orange capsule, one in two sizes on one baseline.
struct Card {
  bench::TempDir dir{"text-net-bench"};
  image::Image rgb;
  std::string jpeg;
  app::text_toolkit::Rect line;  // one line's ink box, for the reading
  Card() {
    using nlohmann::json;
    auto seg = [](const char* text, const char* font, int size, json colour) {
      return json{{"text", text}, {"font", font}, {"size", size}, {"colour", colour}};
    };
    json lines = json::array();
    const char* texts[] = {"限时特惠 ¥99",   "Free shipping on all orders",
                           "低至49.45元/天", "官方旗舰店",
                           "满300减50",      "7天无理由退换"};
    const int sizes[] = {72, 24, 36, 48, 30, 16};
    double baseline = 151;
    for (int i = 0; i < 6; ++i) {
      lines.push_back({{"id", i},
                       {"segments",
                        {seg(texts[i], i % 2 ? "noto-sans-sc-regular" : "noto-sans-sc-bold",
                             sizes[i], {30, 30, 40})}},
                       {"anchor", "left"},
                       {"x", 93 + 7 * i},
                       {"baseline", baseline},
                       {"tags", json::array()}});
      baseline += sizes[i] * 2.6 + 37;
    }
    json capsule = {{"id", 6},
                    {"segments", {seg("立即抢购", "noto-sans-sc-bold", 40, {255, 255, 255})}},
                    {"anchor", "centre"},
                    {"cx", 1103},
                    {"baseline", 1213},
                    {"tags", json::array()},
                    {"capsule",
                     {{"kind", "round"},
                      {"box", {963, 1163, 1243, 1233}},
                      {"radius", 30},
                      {"colour", {235, 90, 20}}}}};
    lines.push_back(capsule);
    lines.push_back({{"id", 7},
                     {"segments",
                      {seg("12期免息", "noto-sans-sc-bold", 64, {200, 20, 30}),
                       seg("低至49.45元/天", "noto-sans-sc-bold", 36, {200, 20, 30})}},
                     {"anchor", "left"},
                     {"x", 91},
                     {"baseline", 1391},
                     {"gap", 6},
                     {"tags", json::array()}});
    const json desc = {
        {"name", "card"},
        {"size", {1500, 1500}},
        {"ground", {{"kind", "grainy"}, {"colour", {246, 238, 226}}, {"seed", 7}, {"grain", 9}}},
        {"shapes", json::array()},
        {"lines", lines},
        {"tags", json::array()}};
    const std::string d = dir.path().string();
    std::ofstream(d + "/card.desc.json") << desc.dump();
    const std::string cmd = "/usr/bin/python3 " APP_SOURCE_DIR
                            "/bench/text_corpus/cards.py --out " +
                            d + " --desc " + d + "/card.desc.json > " + d + "/truth.json";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cards.py failed");
    rgb = image::read_image(d + "/card.png");
    jpeg = image::encode_jpeg(rgb);
    const json truth = json::parse(std::ifstream(d + "/truth.json"));
    const auto& b = truth["lines"][2]["box"];
    line = {b[0].get<int>() - 2, b[1].get<int>() - 2, b[2].get<int>() + 2, b[3].get<int>() + 2};
  }
};

Card& card() {
  static Card c;
  return c;
}

// One core for the whole process.
void pin_to_one_core() {
  static const bool pinned = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
  }();
  if (!pinned) throw std::runtime_error("could not pin the benchmark to one core");
  ::setenv("ZELVOR_TEXT_MODEL_DIR", APP_BINARY_DIR, 0);
  ::setenv("ZELVOR_ORT_LIBRARY", APP_BINARY_DIR "/libonnxruntime.so.1", 0);
}

// The detection network on a session with one intra-op thread; null when not installed.
const app::onnx::OrtModel* one_thread_detector() {
  static const std::unique_ptr<app::onnx::OrtModel> model =
      []() -> std::unique_ptr<app::onnx::OrtModel> {
    try {
      return app::onnx::OrtModel::open(tn::model_dir() / tn::DETECTION_MODEL_FILE,
                                       {.intra_op_threads = 1, .prefer_coreml = false});
    } catch (const app::onnx::OrtFailure&) {
      return nullptr;
    }
  }();
  return model.get();
}

// The process pinned to one core and the one-thread detector, or null with the
// benchmark skipped when the network is not installed.
const app::onnx::OrtModel* detector_on_one_core(benchmark::State& state) {
  pin_to_one_core();
  const app::onnx::OrtModel* model = one_thread_detector();
  if (!model)
    state.SkipWithError("the detection network is not installed (tools/fetch_text_models.sh)");
  return model;
}

const app::text_toolkit::Rect whole(const image::Image& img) {
  return {0, 0, img.width, img.height};
}

void BM_NetworkDetection1500OneCore(benchmark::State& state) {
  const app::onnx::OrtModel* model = detector_on_one_core(state);
  if (!model) return;
  Card& c = card();
  size_t blocks = 0;
  bench::run_interleaved(
      state, [&] { blocks = tn::detail::network_lines(*model, c.rgb, whole(c.rgb)).size(); },
      [&] { benchmark::DoNotOptimize(image::decode(c.jpeg)); }, "x_decode");
  state.counters["blocks"] = double(blocks);
}
BENCHMARK(BM_NetworkDetection1500OneCore)->Unit(benchmark::kMillisecond)->Iterations(15);

// The network's own share of the detection: the input tensor and the run, without the
// post-process that turns its map into lines.
void BM_DetectionNetworkRunOneCore(benchmark::State& state) {
  const app::onnx::OrtModel* model = detector_on_one_core(state);
  if (!model) return;
  Card& c = card();
  bench::run_interleaved(
      state,
      [&] {
        const tn::detail::DetectionInput in = tn::detail::detection_input(c.rgb);
        const int64_t shape[4] = {1, 3, in.height, in.width};
        benchmark::DoNotOptimize(model->run(in.tensor, shape));
      },
      [&] { benchmark::DoNotOptimize(image::decode(c.jpeg)); }, "x_decode");
}
BENCHMARK(BM_DetectionNetworkRunOneCore)->Unit(benchmark::kMillisecond)->Iterations(15);

// The classical detector on the same card and core, against the network: "x_classical".
void BM_NetworkAgainstClassical1500OneCore(benchmark::State& state) {
  const app::onnx::OrtModel* model = detector_on_one_core(state);
  if (!model) return;
  Card& c = card();
  bench::run_interleaved(
      state,
      [&] { benchmark::DoNotOptimize(tn::detail::network_lines(*model, c.rgb, whole(c.rgb))); },
      [&] {
        benchmark::DoNotOptimize(
            app::text_toolkit::detect_text_blocks(app::text_toolkit::luminance(c.rgb)));
      },
      "x_classical");
}
BENCHMARK(BM_NetworkAgainstClassical1500OneCore)->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_ReadOneLineOneCore(benchmark::State& state) {
  pin_to_one_core();
  Card& c = card();
  if (!tn::reader_available()) {
    state.SkipWithError("the recognition network is not installed (tools/fetch_text_models.sh)");
    return;
  }
  bench::run_interleaved(
      state, [&] { benchmark::DoNotOptimize(tn::read_line(c.rgb, c.line)); },
      [&] { benchmark::DoNotOptimize(image::decode(c.jpeg)); }, "x_decode");
}
BENCHMARK(BM_ReadOneLineOneCore)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
