// The service spine against its floors, measured in the same run:
// - start→READY of build/server against baseline_ready (bind a port, print a line);
// - /api/health requests per second, one connection per request, at 1 and 16
//   clients, against baseline_thread_server (a new thread per connection);
// - resident memory of build/server after start and after 10 000 requests.
// Counters: *_ratio is server/baseline (start: lower is better; rps: higher is better).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "server_bench_process.h"

namespace {

struct DataDir {
  std::string path;
  DataDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "server-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : "/tmp";
  }
  ~DataDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A started program and the port it serves.
struct Running {
  std::unique_ptr<bench::Child> child;
  int port;
};

Running start_server(const DataDir& data) {
  const int port = bench::free_port();
  return {std::make_unique<bench::Child>(
              std::vector<std::string>{SERVER_PATH},
              std::vector<std::string>{
                  "ZELVOR_PORT=" + std::to_string(port), "ZELVOR_APP_DATA_DIR=" + data.path,
                  "ZELVOR_BRIDGE_PORT=" + std::to_string(bench::free_port()),
                  "ZELVOR_BRIDGE_WS_PORT=" + std::to_string(bench::free_port())}),
          port};
}

Running start_baseline(const char* program) {
  const int port = bench::free_port();
  return {std::make_unique<bench::Child>(std::vector<std::string>{program, std::to_string(port)},
                                         std::vector<std::string>{}),
          port};
}

void BM_StartToReady(benchmark::State& state) {
  DataDir data;
  double server_total = 0, baseline_total = 0;
  int rounds = 0;
  for (auto _ : state) {
    // Alternate the two so both see the same machine load.
    Running base = start_baseline(BASELINE_READY_PATH);
    baseline_total += base.child->seconds_to_ready();
    base.child.reset();
    Running server = start_server(data);
    if (server.child->seconds_to_ready() < 0) {
      state.SkipWithError("server printed no READY line");
      return;
    }
    server_total += server.child->seconds_to_ready();
    ++rounds;
  }
  state.counters["server_ms"] = server_total / rounds * 1000;
  state.counters["baseline_ms"] = baseline_total / rounds * 1000;
  state.counters["ratio"] = server_total / baseline_total;
}
BENCHMARK(BM_StartToReady)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HealthRequestsPerSecond(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int per_round = 2000;
  DataDir data;
  Running server = start_server(data);
  Running base = start_baseline(BASELINE_THREAD_SERVER_PATH);
  double server_rps = 0, baseline_rps = 0;
  int rounds = 0;
  for (auto _ : state) {
    baseline_rps += bench::requests_per_second(base.port, clients, per_round);
    server_rps += bench::requests_per_second(server.port, clients, per_round);
    ++rounds;
  }
  if (server_rps == 0 || baseline_rps == 0) state.SkipWithError("requests went unanswered");
  state.counters["server_rps"] = server_rps / rounds;
  state.counters["baseline_rps"] = baseline_rps / rounds;
  state.counters["ratio"] = server_rps / baseline_rps;
}
BENCHMARK(BM_HealthRequestsPerSecond)->Arg(1)->Arg(16)->Iterations(5)->UseRealTime();

void BM_ResidentMemory(benchmark::State& state) {
  DataDir data;
  for (auto _ : state) {
    Running server = start_server(data);
    ::usleep(200 * 1000);  // let start-up settle
    const double idle = bench::rss_mib(server.child->pid());
    if (bench::requests_per_second(server.port, 16, 10000) == 0)
      state.SkipWithError("requests went unanswered");
    ::usleep(200 * 1000);
    const double after = bench::rss_mib(server.child->pid());
    state.counters["idle_mib"] = idle;
    state.counters["after_10k_mib"] = after;
    state.counters["growth_mib"] = after - idle;
  }
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
