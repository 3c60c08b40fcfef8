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
#include "interleave.h"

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
  const bench::Interleaved r = bench::run_interleaved(
      state, [&] { benchmark::DoNotOptimize(app::xlsx::read_workbook(path)); },
      [&] {
        run_quiet({"unzip", "-p", path});
      },
      "ratio");
  state.counters["unzip_ms"] = r.baseline_s * 1000;
}
BENCHMARK(BM_Read2000x20AgainstUnzip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
