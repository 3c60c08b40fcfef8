// Memory of this process for the benchmarks: the resident peak (VmHWM) of a whole run, and
// the sampled peak of the heap in use during one call. The kernel's VmHWM cannot be
// trusted after a reset (a peak freed before it is read can be missed), so a call's peak
// is sampled every millisecond instead.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/block_pool/block_pool.h"

namespace bench {

// A "VmRSS" / "VmHWM" (peak) field of /proc/self/status in KiB; 0 when unreadable.
inline long self_status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

inline long peak_rss_kib() { return self_status_kib("VmHWM"); }

// Sets the peak to what is resident now.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Bytes the program holds from the C library's allocator (all arenas, mapped blocks too),
// less the freed blocks app/block_pool keeps for reuse.
inline double heap_in_use_mib() {
  const struct mallinfo2 m = ::mallinfo2();
  return (double(m.uordblks + m.hblkhd) - double(app::block_pool::pooled_bytes())) /
         (1024.0 * 1024.0);
}

// Peak of the heap in use while `run` runs, above what was in use before, in MiB: what the
// program holds at its peak, whatever the allocator keeps resident afterwards (freed
// blocks kept for reuse would hide a second run's peak from the resident size).
template <class Run>
double peak_added_mib(Run&& run) {
  const double before = heap_in_use_mib();
  std::atomic<double> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), heap_in_use_mib());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  run();
  done = true;
  sampler.join();
  return std::max(peak.load(), heap_in_use_mib()) - before;
}

}  // namespace bench
