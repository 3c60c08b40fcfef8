#include "app/generation/detail/ladder.h"
#include "app/common/cores.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace app::generation::detail {
namespace {

// Threads computing ladder steps in this process: one per sequential run (its caller),
// one per look-ahead worker. Look-ahead only ever takes cores that no other ladder run
// is using; a request pays for at most one speculative step of another.
std::atomic<int> g_ladder_threads{0};

// Read once: the query may read system files, and the workers ask between every step.
int core_count() {
  static const int cores = static_cast<int>(app::usable_cores());
  return cores;
}

// Counts the caller as one ladder thread and adds up to `extra` more while the total
// stays within the cores. Returns how many extra were granted.
int reserve_threads(int extra) {
  int current = g_ladder_threads.fetch_add(1) + 1;
  int cores = core_count();
  for (;;) {
    int grant = std::min(extra, cores - current);
    if (grant <= 0) return 0;
    if (g_ladder_threads.compare_exchange_weak(current, current + grant)) return grant;
  }
}

void release_threads(int n) { g_ladder_threads.fetch_sub(n); }

struct Release {
  int n;
  ~Release() {
    if (n > 0) release_threads(n);
  }
};

void run_sequential(int steps, const std::function<std::string(int)>& make,
                    const std::function<bool(int, std::string&&)>& accept) {
  for (int i = 0; i < steps; ++i) {
    if (accept(i, make(i))) return;
  }
}

}  // namespace

int ladder_workers() { return core_count() > 1 ? 2 : 1; }

void run_ladder(int steps, int workers, const std::function<std::string(int)>& make,
                const std::function<bool(int, std::string&&)>& accept) {
  if (steps <= 0) return;
  const int wanted = std::clamp(workers, 1, steps);
  // The caller's own thread unit plus the granted look-ahead units; every unit is given
  // back on every way out, exceptions included.
  const int extra = reserve_threads(wanted - 1);
  Release caller{1 + extra};
  if (extra == 0) return run_sequential(steps, make, accept);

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
  std::atomic<int> live{0};  // workers started and not retired

  // A worker takes the next step until none is left or the caller has decided. When other
  // ladder runs have started since (more ladder threads than cores), all but the last
  // worker of this run retire between steps, so the run goes on sequentially.
  auto work = [&] {
    for (;;) {
      if (stop.load()) return;
      if (g_ladder_threads.load() > core_count()) {
        int n = live.load();
        while (n > 1 && !live.compare_exchange_weak(n, n - 1)) {
        }
        if (n > 1) return;
      }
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

  // One worker per granted unit; each gives its unit back when it ends. The caller gives
  // back the units of workers that could not be started, or keeps one and runs the ladder
  // itself when none could.
  const int units = 1 + extra;
  std::vector<std::thread> threads;
  try {
    threads.reserve(static_cast<size_t>(units));
    for (int w = 0; w < units; ++w) {
      threads.emplace_back([&] {
        work();
        release_threads(1);
      });
      live.fetch_add(1);
    }
  } catch (...) {
    // No more threads to be had: the ones running carry on.
  }
  if (threads.empty()) {
    release_threads(extra);
    caller.n = 1;
    return run_sequential(steps, make, accept);
  }
  caller.n = 0;
  release_threads(units - static_cast<int>(threads.size()));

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
