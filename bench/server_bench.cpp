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

#include "interleave.h"
#include "server_bench_process.h"

namespace {

using DataDir = bench::TempDir;

// A started program and the port it serves.
struct Running {
  std::unique_ptr<bench::Child> child;
  int port;
};

Running start_server(const DataDir& data) {
  const int port = bench::free_port();
  return {
      std::make_unique<bench::Child>(
          std::vector<std::string>{SERVER_PATH},
          std::vector<std::string>{"ZELVOR_PORT=" + std::to_string(port),
                                   "ZELVOR_APP_DATA_DIR=" + data.path().string(),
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
  DataDir data("server-bench");
  bool ready = true;
  const bench::Interleaved r = bench::run_interleaved(
      state,
      [&] {
        Running server = start_server(data);
        const double s = server.child->seconds_to_ready();
        if (s < 0) ready = false;
        return s;
      },
      [&] { return start_baseline(BASELINE_READY_PATH).child->seconds_to_ready(); }, "ratio");
  if (!ready) state.SkipWithError("server printed no READY line");
  state.counters["server_ms"] = r.ours_s * 1000;
}
BENCHMARK(BM_StartToReady)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// start→READY of server.exe under Wine against the baseline built with the same toolchain
// (bench/baseline_ready.exe of the Windows build), both started through Wine. The
// Windows build is the folder APP_TEST_WINDOWS_BUILD; WINEPREFIX should name a prefix
// that exists already (its first start costs seconds).
void BM_WindowsStartToReady(benchmark::State& state) {
  const char* dir = std::getenv("APP_TEST_WINDOWS_BUILD");
  const char* wine_env = std::getenv("APP_WINE");
  const std::string wine = wine_env && *wine_env ? wine_env : "/usr/lib/wine/wine64";
  const std::string build = dir ? dir : "";
  const std::string server = build + "/server.exe", baseline = build + "/bench/baseline_ready.exe";
  if (build.empty() || !std::filesystem::exists(server) || !std::filesystem::exists(baseline)) {
    state.SkipWithError("APP_TEST_WINDOWS_BUILD names no Windows build with server.exe");
    return;
  }
  const std::string quiet = "WINEDEBUG=-all";
  DataDir data("server-bench-windows");
  bool ready = true;
  const bench::Interleaved r = bench::run_interleaved(
      state,
      [&] {
        const int port = bench::free_port();
        bench::Child child({wine, server},
                           {quiet, "ZELVOR_PORT=" + std::to_string(port),
                            "ZELVOR_APP_DATA_DIR=" + data.path().string(),
                            "ZELVOR_BRIDGE_PORT=" + std::to_string(bench::free_port()),
                            "ZELVOR_BRIDGE_WS_PORT=" + std::to_string(bench::free_port())});
        const double s = child.seconds_to_ready();
        if (s < 0) ready = false;
        return s;
      },
      [&] {
        return bench::Child({wine, baseline, std::to_string(bench::free_port())}, {quiet})
            .seconds_to_ready();
      },
      "ratio");
  if (!ready) state.SkipWithError("server.exe printed no READY line");
  state.counters["server_ms"] = r.ours_s * 1000;
}
BENCHMARK(BM_WindowsStartToReady)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HealthRequestsPerSecond(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int per_round = 2000;
  DataDir data("server-bench");
  Running server = start_server(data);
  Running base = start_baseline(BASELINE_THREAD_SERVER_PATH);
  // Seconds per request of one round (negative when requests went unanswered), so the
  // ratio baseline / ours is server rps / baseline rps.
  auto round = [&](int port) {
    const double rps = bench::requests_per_second(port, clients, per_round);
    return rps > 0 ? 1.0 / rps : -1.0;
  };
  bool answered = true;
  const bench::Interleaved r = bench::run_interleaved(
      state,
      [&] {
        const double s = round(server.port);
        if (s < 0) answered = false;
        return s;
      },
      [&] { return round(base.port); }, "ratio", true, "requests went unanswered");
  if (!answered) state.SkipWithError("requests went unanswered");
  if (r.ours_s > 0) state.counters["server_rps"] = 1.0 / r.ours_s;
  if (r.baseline_s > 0) state.counters["baseline_rps"] = 1.0 / r.baseline_s;
}
BENCHMARK(BM_HealthRequestsPerSecond)->Arg(1)->Arg(16)->Iterations(5)->UseRealTime();

void BM_ResidentMemory(benchmark::State& state) {
  DataDir data("server-bench");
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
