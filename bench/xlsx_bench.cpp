// Spreadsheet reader benchmark: reading a 2000-row, 20-column XLSX written by
// LibreOffice (converted from CSV at start) against only inflating the same file's
// parts with `unzip -p FILE > /dev/null`, interleaved in the same run. Reports
// "ratio" = our time / unzip time (goal: at most 3).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "app/xlsx_reader/xlsx_reader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs argv with stdout to /dev/null; throws when it fails.
void run_quiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

const std::string& workbook() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/xlsx-bench-XXXXXX";
    static const std::string dir = mkdtemp(tmpl);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    {
      std::ofstream csv(dir + "/sheet.csv");
      for (int c = 1; c <= 20; ++c) csv << (c > 1 ? "," : "") << "列" << c;
      csv << "\n";
      for (int r = 1; r <= 2000; ++r) {
        for (int c = 1; c <= 20; ++c) {
          csv << (c > 1 ? "," : "");
          if (c % 3 == 0)
            csv << r * 0.25 + c;
          else
            csv << "商品" << r << "-" << c;
        }
        csv << "\n";
      }
    }
    run_quiet({"soffice", "--headless", "--norestore",
               "-env:UserInstallation=file://" + dir + "/profile", "--infilter=CSV:44,34,76,1",
               "--convert-to", "xlsx", "--outdir", dir, dir + "/sheet.csv"});
    return dir + "/sheet.xlsx";
  }();
  return path;
}

void BM_Read2000x20AgainstUnzip(benchmark::State& state) {
  const std::string& path = workbook();
  if (app::xlsx::read_workbook(path)["row_count"] != 2000) state.SkipWithError("wrong row count");
  double ours = 0, unzip = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(app::xlsx::read_workbook(path));
    auto t1 = Clock::now();
    run_quiet({"unzip", "-p", path});
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    unzip += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1000;
  state.counters["unzip_ms"] = unzip / n * 1000;
  state.counters["ratio"] = ours / unzip;
}
BENCHMARK(BM_Read2000x20AgainstUnzip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
