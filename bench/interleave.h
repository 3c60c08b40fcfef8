// Shared by the benchmarks: a ratio against a baseline is only worth something when both
// sides ran under the same machine load, so ours and the baseline are timed in alternating
// repetitions (the order flips every round) and each side reports its minimum and median. Also a
// temporary folder that is removed with everything in it, and a baseline process that
// times one operation per request line (an interpreter whose start must not count).
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace bench {

// Median; the mean of the two middle values for an even count; 0 when empty.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds one call of `f` took: its wall time, or, when `f` returns a double, that value
// (a side that times itself, such as a baseline process excluding its own start). A
// negative value means the run failed.
template <typename F>
double seconds_of(F&& f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_convertible_v<R, double> && !std::is_void_v<R>) {
    return double(f());
  } else {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
}

inline double minimum(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

struct Interleaved {
  double ours_s = 0;      // median
  double baseline_s = 0;  // median
  int rounds = 0;
  bool baseline_ok = true;  // false when a baseline run failed
  double ours_min_s = 0;
  double baseline_min_s = 0;
};

inline Interleaved summary(const std::vector<double>& o, const std::vector<double>& b, int rounds,
                           bool ok) {
  return {median(o), median(b), rounds, ok, minimum(o), minimum(b)};
}

// One round: ours and the baseline once each, the baseline first on odd rounds.
template <typename Ours, typename Base>
void one_round(int round, Ours& ours, Base& baseline, std::vector<double>& o,
               std::vector<double>& b, bool& ok) {
  auto run_base = [&] {
    const double s = seconds_of(baseline);
    if (s < 0) ok = false;
    b.push_back(s);
  };
  if (round % 2) run_base();
  o.push_back(seconds_of(ours));
  if (!(round % 2)) run_base();
}

// `rounds` alternating rounds outside a benchmark loop.
template <typename Ours, typename Base>
Interleaved interleave(int rounds, Ours&& ours, Base&& baseline) {
  std::vector<double> o, b;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) one_round(r, ours, baseline, o, b, ok);
  return summary(o, b, rounds, ok);
}

// Inside a benchmark: one round per iteration. Sets the counters "ours_ms",
// "baseline_ms" (medians) and `ratio_name` (ours / baseline of the medians, or baseline /
// ours when `baseline_over_ours`, for "x_faster" style ratios) and `ratio_name`"_min", the
// same ratio of the two minima. A failed baseline leaves the ratios out and marks the case
// skipped with `baseline_missing` as the reason.
template <typename Ours, typename Base>
Interleaved run_interleaved(benchmark::State& state, Ours&& ours, Base&& baseline,
                            const char* ratio_name, bool baseline_over_ours = false,
                            const char* baseline_missing = "the baseline did not run") {
  std::vector<double> o, b;
  bool ok = true;
  int round = 0;
  for (auto _ : state) one_round(round++, ours, baseline, o, b, ok);
  Interleaved r = summary(o, b, round, ok);
  state.counters["ours_ms"] = r.ours_s * 1e3;
  if (!ok || r.baseline_s <= 0) {
    state.SkipWithError(baseline_missing);
    return r;
  }
  state.counters["baseline_ms"] = r.baseline_s * 1e3;
  state.counters[ratio_name] =
      baseline_over_ours ? r.baseline_s / r.ours_s : r.ours_s / r.baseline_s;
  if (r.ours_min_s > 0 && r.baseline_min_s > 0) {
    state.counters[std::string(ratio_name) + "_min"] =
        baseline_over_ours ? r.baseline_min_s / r.ours_min_s : r.ours_min_s / r.baseline_min_s;
  }
  return r;
}

// A fresh folder under the system's temporary folder, removed with its contents when the
// object goes (keep fixtures that own one in function-local statics: they go at exit).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
      throw std::filesystem::filesystem_error("mkdtemp", tmpl,
                                              std::error_code(errno, std::generic_category()));
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A baseline process spoken to line by line: `ask` writes one request line and reads one
// answer line. Ended (SIGTERM, then reaped) when the object goes.
class LineChild {
 public:
  explicit LineChild(const std::vector<std::string>& argv) {
    ::signal(SIGPIPE, SIG_IGN);  // a baseline that died must fail its answer, not end us
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0) return;
    if (::pipe(from_child) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }
  ~LineChild() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // The answer line without its line feed; none when the process is gone.
  std::optional<std::string> ask(const std::string& line) {
    if (!in_ || !out_) return std::nullopt;
    if (std::fputs((line + "\n").c_str(), in_) < 0 || std::fflush(in_) != 0) return std::nullopt;
    std::string answer;
    for (int c = std::fgetc(out_); c != EOF && c != '\n'; c = std::fgetc(out_)) answer += char(c);
    if (answer.empty() && std::feof(out_)) return std::nullopt;
    return answer;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace bench
