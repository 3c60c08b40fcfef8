// Splitting row-independent work over threads for the calls that take a thread count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace app::image::detail {

// Runs body(begin, end) over [0, count) split into `threads` bands (at least 16 rows
// each), the first band on the caller's thread. Only for work whose rows depend on
// nothing but their own inputs, so the result is the same for any split.
template <class Body>
void in_bands(int count, int threads, const Body& body) {
  threads = std::clamp(threads, 1, std::max(1, count / 16));
  if (threads == 1) return body(0, count);
  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) {
    workers.emplace_back(body, int(int64_t(count) * i / threads),
                         int(int64_t(count) * (i + 1) / threads));
  }
  body(0, count / threads);
  for (auto& t : workers) t.join();
}

}  // namespace app::image::detail
