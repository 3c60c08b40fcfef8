#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "app/batch_edit/detail/internal.h"

namespace app::batch_edit::detail {

void parallel_for(size_t n, const std::function<void(size_t)>& fn) {
  auto run = [&fn](size_t i) {
    try {
      fn(i);
    } catch (...) {
    }
  };
  const size_t workers = std::min<size_t>(n, std::max(1u, std::thread::hardware_concurrency()));
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) run(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) run(i);
    });
  }
  for (auto& t : pool) t.join();
}

}  // namespace app::batch_edit::detail
