// One generation job through the real server process against its floor, measured in the
// same run: the fake gateway answers at once with a 2048×2048 PNG as Base64 JSON; the job
// runs from POST /api/generate until /api/generate/status says completed. The floor is
// what any back end must do with that answer: decode the Base64 and write the file
// (durably, as the product writes it). Counter ratio = job / floor (goal ≤ 1.5).
// A second floor adds fetching the same answer from the same fake gateway over HTTPS
// (one request, as the product makes it): ratio_with_transfer = job / that floor, the
// part of the job that is the back end's own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/common/base64.h"
#include "app/common/clock.h"
#include "app/common/fs.h"
#include "app/image/image.h"
#include "app/providers/https.h"
#include "support/fake_gateway.h"
#include "support/process.h"
#include "support/server_process.h"
#include "synthetic_image.h"

namespace {

using nlohmann::json;
namespace img = app::image;

// A picture that compresses like a generated product image.
std::string answer_png() { return img::encode_png(bench::synthetic_photo(2048, 2048, 3)); }

struct Setup {
  std::unique_ptr<testsupport::FakeGateway> gateway;
  std::unique_ptr<testsupport::TempDir> data;
  std::unique_ptr<testsupport::ServerProcess> server;
  std::string b64;
  std::filesystem::path results;
};

Setup& setup() {
  static Setup s = [] {
    Setup out;
    out.gateway = std::make_unique<testsupport::FakeGateway>();
    out.data = std::make_unique<testsupport::TempDir>();
    const std::string output = out.data->path() + "/out";
    std::ofstream(out.data->path() + "/config.ini")
        << "[settings]\nsession_token = bench-token\ndevice_id = bench\noutput_dir = " << output
        << "\n";
    out.b64 = app::base64_encode(answer_png());
    out.gateway->script(
        "POST", "/v1/images/generations",
        json::array({{{"json", {{"created", 1}, {"data", {{{"b64_json", out.b64}}}}}}}}), true);
    testsupport::ServerProcess::Options options;
    options.data_dir = out.data->path();
    options.env = out.gateway->env();
    out.server = std::make_unique<testsupport::ServerProcess>(options);
    out.results = std::filesystem::path(output) / "生成结果";
    return out;
  }();
  return s;
}

// Seconds for one job from the generate request to a completed status.
double one_job(Setup& s) {
  const double start = app::monotonic_seconds();
  auto reply =
      s.server->request("POST", "/api/generate", R"({"prompt":"新品主图","size":"2048x2048"})");
  const std::string id = json::parse(reply.body).at("task_id");
  for (;;) {
    json status = json::parse(s.server->request("GET", "/api/generate/status?task_id=" + id).body);
    if (status["status"] == "completed") break;
    if (status["status"] != "running") throw std::runtime_error("job ended " + status.dump());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return app::monotonic_seconds() - start;
}

double one_transfer_floor(Setup& s, const std::filesystem::path& dir) {
  const double start = app::monotonic_seconds();
  app::providers::HttpsRequest request;
  request.method = "POST";
  request.url = s.gateway->base_url() + "/v1/images/generations";
  request.body = "{}";
  request.headers = {{"Content-Type", "application/json"}};
  auto response = app::providers::https_request(request);
  const std::string& body = response.body;
  const size_t begin = body.find("\"b64_json\":\"") + 12;
  auto bytes = app::base64_decode_strict(
      std::string_view(body).substr(begin, body.find('"', begin) - begin));
  app::atomic_write_text(dir / "floor.png", *bytes);
  return app::monotonic_seconds() - start;
}

double one_floor(Setup& s, const std::filesystem::path& dir) {
  const double start = app::monotonic_seconds();
  auto bytes = app::base64_decode_strict(s.b64);
  app::atomic_write_text(dir / "floor.png", *bytes);
  return app::monotonic_seconds() - start;
}

void BM_GenerationJob(benchmark::State& state) {
  Setup& s = setup();
  testsupport::TempDir floor_dir;
  one_job(s);  // warm-up: TLS session, first thread, page cache
  ::setenv("ZELVOR_CA_BUNDLE", s.gateway->ca_path().c_str(), 1);
  double job_total = 0, floor_total = 0, transfer_total = 0;
  int rounds = 0;
  for (auto _ : state) {
    floor_total += one_floor(s, floor_dir.path());
    transfer_total += one_transfer_floor(s, floor_dir.path());
    job_total += one_job(s);
    ++rounds;
    std::error_code ec;
    std::filesystem::remove_all(s.results, ec);
  }
  state.counters["job_ms"] = job_total / rounds * 1000;
  state.counters["floor_ms"] = floor_total / rounds * 1000;
  state.counters["ratio"] = job_total / floor_total;
  state.counters["transfer_floor_ms"] = transfer_total / rounds * 1000;
  state.counters["ratio_with_transfer"] = job_total / transfer_total;
  state.counters["b64_mib"] = s.b64.size() / 1048576.0;
  // Of the job: the gateway call as the request log times it (sending, the fake's
  // answer, the transfer and decoding the JSON).
  std::ifstream log(s.data->path() + "/logs/generation-requests.jsonl");
  double upstream = 0;
  int lines = 0;
  for (std::string line; std::getline(log, line); ++lines) {
    upstream += json::parse(line).value("elapsedMs", 0.0);
  }
  if (lines > 0) state.counters["upstream_ms"] = upstream / lines;
}
BENCHMARK(BM_GenerationJob)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
