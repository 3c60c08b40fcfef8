#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "app/batch_edit/detail/internal.h"
#include "app/common/cores.h"
#include "app/common/error.h"

namespace app::batch_edit::detail {

void parallel_for(size_t n, const std::function<void(size_t)>& fn) {
  // A bad file never ends the batch, but running out of memory does: its files would
  // otherwise vanish from the answer without a word.
  std::mutex failure_lock;
  std::exception_ptr out_of_memory;
  auto run = [&](size_t i) {
    try {
      fn(i);
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(failure_lock);
      if (!out_of_memory) out_of_memory = std::current_exception();
    } catch (...) {
    }
  };
  const size_t workers = std::min<size_t>(n, app::usable_cores());
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) run(i);
  } else {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
      try {
        pool.emplace_back([&] {
          for (size_t i = next++; i < n; i = next++) run(i);
        });
      } catch (const std::system_error&) {
        break;  // the system has no thread to spare: the ones started share the work
      }
    }
    if (pool.empty())
      throw AppError(ErrorCode::kUnavailable, kNoWorkerThreadText, nlohmann::json::object(),
                     "no batch worker thread could be started");
    for (auto& t : pool) t.join();
  }
  if (out_of_memory) std::rethrow_exception(out_of_memory);
}

}  // namespace app::batch_edit::detail
