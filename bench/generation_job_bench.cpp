// The gateway's answer to a generation, fetched and turned into a file, against floors
// measured in the same run (alternating rounds, bench/interleave.h). The fake gateway
// answers at once with a 2048×2048 PNG as Base64 JSON (about 6.4 MB).
//
// HttpsTransfer: one POST of the product's HTTPS client (app::providers::https_request)
// against libcurl on its own fetching the same answer from the same server (a fresh easy
// handle per call, the same CA bundle, the body into a buffer kept from call to call):
// `x_libcurl` (goal ≤ 1.1). `x_curl_command` compares with the curl command's own
// transfer time (-w %{time_total}, its process start excluded).
//
// GenerationJob: one job through the real server process, from POST /api/generate until
// /api/generate/status says completed, against what any back end must do with that
// answer: decode the Base64 and write the file durably (`ratio`, goal ≤ 2), and against
// libcurl's own transfer of the answer plus that decode and write (`ratio_with_transfer`,
// the part of the job that is the back end's own).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/common/allocator.h"
#include "app/common/base64.h"
#include "app/common/clock.h"
#include "app/common/fs.h"
#include "app/image/image.h"
#include "app/providers/https.h"
#include "interleave.h"
#include "support/fake_gateway.h"
#include "support/process.h"
#include "support/server_process.h"
#include "synthetic_image.h"

namespace {

using nlohmann::json;
namespace img = app::image;

constexpr const char* kPath = "/v1/images/generations";

// A picture that compresses like a generated product image.
std::string answer_png() { return img::encode_png(bench::synthetic_photo(2048, 2048, 3)); }

struct Gateway {
  std::unique_ptr<testsupport::FakeGateway> fake;
  std::string b64;
  std::string url;
};

Gateway& gateway() {
  static Gateway g = [] {
    app::keep_large_buffers();  // the server's allocator setting, for both sides here
    Gateway out;
    out.fake = std::make_unique<testsupport::FakeGateway>();
    out.b64 = app::base64_encode(answer_png());
    out.fake->script(
        "POST", kPath,
        json::array({{{"json", {{"created", 1}, {"data", {{{"b64_json", out.b64}}}}}}}}), true);
    out.url = out.fake->base_url() + kPath;
    ::setenv("ZELVOR_CA_BUNDLE", out.fake->ca_path().c_str(), 1);
    return out;
  }();
  return g;
}

// libcurl with none of the product's code, as a plain client makes one call.
class CurlFloor {
 public:
  explicit CurlFloor(std::string ca) : ca_(std::move(ca)) {}
  // One POST of "{}" to `url`; the answer lands in body().
  void fetch(const std::string& url) {
    body_.clear();  // keeps its capacity: the floor pays no buffer growth
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_);
    const CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  }
  const std::string& body() const { return body_; }

 private:
  std::string ca_;
  std::string body_;
};

std::string decode_b64(std::string_view b64) {
  auto bytes = app::base64_decode_strict(b64);
  if (!bytes) throw std::runtime_error("answer without Base64 image");
  return std::move(*bytes);
}

// The image bytes inside a generation answer's JSON text.
std::string decode_answer(const std::string& body) {
  const size_t begin = body.find("\"b64_json\":\"") + 12;
  return decode_b64(std::string_view(body).substr(begin, body.find('"', begin) - begin));
}

// Seconds of the curl command's own transfer (-w %{time_total}); -1 when it fails.
double curl_command_seconds(const Gateway& g) {
  const std::string cmd = "curl -s -o /dev/null -w '%{time_total}' --cacert '" + g.fake->ca_path() +
                          "' -H 'Content-Type: application/json' -d '{}' '" + g.url + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  double seconds = -1;
  if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
  return ::pclose(p) == 0 ? seconds : -1;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

app::providers::HttpsRequest product_request(const Gateway& g) {
  app::providers::HttpsRequest request;
  request.method = "POST";
  request.url = g.url;
  request.body = "{}";
  request.headers = {{"Content-Type", "application/json"}};
  return request;
}

void BM_HttpsTransfer(benchmark::State& state) {
  Gateway& g = gateway();
  CurlFloor floor(g.fake->ca_path());
  const auto request = product_request(g);
  size_t ours_bytes = 0;
  // Each side's own processor time too: what is left of the wall time is the peer's
  // (Node encrypting and sending) and the loopback's.
  double ours_cpu = 0, floor_cpu = 0;
  auto ours = [&] {
    const double t0 = thread_cpu_seconds();
    ours_bytes = app::providers::https_request(request).body.size();
    ours_cpu += thread_cpu_seconds() - t0;
  };
  auto base = [&] {
    const double t0 = thread_cpu_seconds();
    floor.fetch(g.url);
    floor_cpu += thread_cpu_seconds() - t0;
  };
  ours();  // warm-up: libcurl loaded, the fake's answer rendered
  base();
  ours_cpu = floor_cpu = 0;
  bench::run_interleaved(state, ours, base, "x_libcurl");
  if (ours_bytes != floor.body().size()) state.SkipWithError("the two sides got different bodies");
  state.counters["body_mib"] = double(floor.body().size()) / 1048576.0;
  state.counters["ours_cpu_ms"] = ours_cpu / double(state.iterations()) * 1e3;
  state.counters["baseline_cpu_ms"] = floor_cpu / double(state.iterations()) * 1e3;
  // The curl command against ours, separately: the command runs as its own process.
  const bench::Interleaved command =
      bench::interleave(9, ours, [&] { return curl_command_seconds(g); });
  if (command.baseline_ok && command.baseline_s > 0) {
    state.counters["curl_command_ms"] = command.baseline_s * 1e3;
    state.counters["x_curl_command"] = command.ours_s / command.baseline_s;
    state.counters["x_curl_command_min"] = command.ours_min_s / command.baseline_min_s;
  }
}
BENCHMARK(BM_HttpsTransfer)->Iterations(21)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Job {
  std::unique_ptr<testsupport::TempDir> data;
  std::unique_ptr<testsupport::ServerProcess> server;
  std::filesystem::path results;
};

Job& job() {
  static Job s = [] {
    Gateway& g = gateway();
    Job out;
    out.data = std::make_unique<testsupport::TempDir>();
    const std::string output = out.data->path() + "/out";
    std::ofstream(out.data->path() + "/config.ini")
        << "[settings]\nsession_token = bench-token\ndevice_id = bench\noutput_dir = " << output
        << "\n";
    testsupport::ServerProcess::Options options;
    options.data_dir = out.data->path();
    options.env = g.fake->env();
    out.server = std::make_unique<testsupport::ServerProcess>(options);
    out.results = std::filesystem::path(output) / "生成结果";
    return out;
  }();
  return s;
}

// One job from the generate request to a completed status.
void one_job(Job& s) {
  auto reply =
      s.server->request("POST", "/api/generate", R"({"prompt":"新品主图","size":"2048x2048"})");
  const std::string id = json::parse(reply.body).at("task_id");
  for (;;) {
    json status = json::parse(s.server->request("GET", "/api/generate/status?task_id=" + id).body);
    if (status["status"] == "completed") break;
    if (status["status"] != "running") throw std::runtime_error("job ended " + status.dump());
    // Often enough to see the end within half a millisecond, seldom enough not to load
    // the cores the server works on.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::error_code ec;
  std::filesystem::remove_all(s.results, ec);
}

void BM_GenerationJob(benchmark::State& state) {
  Gateway& g = gateway();
  Job& s = job();
  testsupport::TempDir floor_dir;
  const std::filesystem::path floor_file = std::filesystem::path(floor_dir.path()) / "floor.png";
  CurlFloor curl(g.fake->ca_path());
  auto decode_and_write = [&] { app::atomic_write_text(floor_file, decode_b64(g.b64)); };
  auto transfer_decode_and_write = [&] {
    curl.fetch(g.url);
    app::atomic_write_text(floor_file, decode_answer(curl.body()));
  };
  one_job(s);  // warm-up: first thread, page cache
  transfer_decode_and_write();
  std::vector<double> jobs, floors, transfers;
  for (auto _ : state) {
    // Three sides, the order turning every round.
    auto run = [&](int side) {
      if (side == 0) jobs.push_back(bench::seconds_of([&] { one_job(s); }));
      if (side == 1) floors.push_back(bench::seconds_of(decode_and_write));
      if (side == 2) transfers.push_back(bench::seconds_of(transfer_decode_and_write));
    };
    const int first = int(jobs.size() % 3);
    for (int k = 0; k < 3; ++k) run((first + k) % 3);
  }
  const double job_ms = bench::median(jobs) * 1e3, floor_ms = bench::median(floors) * 1e3,
               transfer_ms = bench::median(transfers) * 1e3;
  state.counters["job_ms"] = job_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = job_ms / floor_ms;
  state.counters["ratio_min"] = bench::minimum(jobs) / bench::minimum(floors);
  state.counters["transfer_floor_ms"] = transfer_ms;
  state.counters["ratio_with_transfer"] = job_ms / transfer_ms;
  state.counters["ratio_with_transfer_min"] = bench::minimum(jobs) / bench::minimum(transfers);
  state.counters["b64_mib"] = g.b64.size() / 1048576.0;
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
BENCHMARK(BM_GenerationJob)->Iterations(21)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
