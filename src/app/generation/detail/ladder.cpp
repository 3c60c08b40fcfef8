#include "app/generation/detail/ladder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace app::generation::detail {

int ladder_workers() { return std::thread::hardware_concurrency() > 1 ? 2 : 1; }

void run_ladder(int steps, int workers, const std::function<std::string(int)>& make,
                const std::function<bool(int, std::string&&)>& accept) {
  if (steps <= 0) return;
  if (workers <= 1) {
    for (int i = 0; i < steps; ++i) {
      if (accept(i, make(i))) return;
    }
    return;
  }

  struct Slot {
    std::optional<std::string> bytes;
    std::exception_ptr error;
    bool done = false;
  };
  std::vector<Slot> slots(static_cast<size_t>(steps));
  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};

  auto work = [&] {
    for (;;) {
      if (stop.load()) return;
      int i = next.fetch_add(1);
      if (i >= steps) return;
      Slot result;
      try {
        result.bytes = make(i);
      } catch (...) {
        result.error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        slots[static_cast<size_t>(i)] = std::move(result);
        slots[static_cast<size_t>(i)].done = true;
      }
      ready.notify_all();
    }
  };
  std::vector<std::thread> threads;
  try {
    for (int w = 0; w < std::min(workers, steps); ++w) threads.emplace_back(work);
  } catch (const std::system_error&) {
    if (threads.empty()) return run_ladder(steps, 1, make, accept);  // no thread to be had
  }

  std::exception_ptr failure;
  for (int i = 0; i < steps; ++i) {
    Slot slot;
    {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return slots[static_cast<size_t>(i)].done; });
      slot = std::move(slots[static_cast<size_t>(i)]);
    }
    if (slot.error) {
      failure = slot.error;
      break;
    }
    bool finished = false;
    try {
      finished = accept(i, std::move(*slot.bytes));
    } catch (...) {
      failure = std::current_exception();
    }
    if (finished || failure) break;
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace app::generation::detail
