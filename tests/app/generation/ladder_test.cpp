#include "app/generation/detail/ladder.h"
#include "app/common/cores.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace app::generation::detail {
namespace {

using namespace std::chrono_literals;

// A one-shot signal with a bounded wait, so a broken ladder fails instead of hanging.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

int cores() { return static_cast<int>(app::usable_cores()); }

// Whether a two-step run computes step 1 while step 0 is still being made.
bool runs_ahead() {
  Gate second_started;
  bool overlapped = false;
  run_ladder(
      2, 2,
      [&](int i) {
        if (i == 1) second_started.open();
        if (i == 0) overlapped = second_started.wait();
        return std::string("c");
      },
      [](int, std::string&&) { return false; });
  return overlapped;
}

// `n` sequential ladder runs, each blocked inside its only step until release().
class CoreHolders {
 public:
  explicit CoreHolders(int n) {
    for (int k = 0; k < n; ++k) {
      threads_.emplace_back([this] {
        run_ladder(
            1, 1,
            [this](int) {
              ++inside_;
              release_.wait();
              return std::string("h");
            },
            [](int, std::string&&) { return true; });
      });
    }
    while (inside_.load() < n) std::this_thread::sleep_for(1ms);
  }
  ~CoreHolders() { release(); }
  void release() {
    release_.open();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<int> inside_{0};
  Gate release_;
};

TEST(Ladder, CandidatesArriveInOrderAndStopAtTheFirstAccepted) {
  for (int workers : {1, 2, 4}) {
    std::vector<int> seen;
    std::atomic<int> made{0};
    run_ladder(
        6, workers,
        [&](int i) {
          ++made;
          return std::string(static_cast<size_t>(10 - i), 'x');
        },
        [&](int i, std::string&& bytes) {
          seen.push_back(i);
          return bytes.size() <= 8;  // step 2 is the first that fits
        });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2})) << workers << " workers";
    EXPECT_GE(made.load(), 3);
  }
}

TEST(Ladder, FailuresSurfaceAtTheirTurnAndLeaveNoThreadsBehind) {
  if (cores() < 2) GTEST_SKIP() << "one core: no look-ahead";
  for (int workers : {1, 2}) {
    std::vector<int> seen;
    EXPECT_THROW(run_ladder(
                     5, workers,
                     [](int i) -> std::string {
                       if (i == 3) throw std::runtime_error("encode failed");
                       return "c";
                     },
                     [&](int i, std::string&&) {
                       seen.push_back(i);
                       return false;
                     }),
                 std::runtime_error);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2})) << workers << " workers";
  }
  EXPECT_THROW(run_ladder(
                   5, 2, [](int) { return std::string("c"); },
                   [](int i, std::string&&) -> bool {
                     if (i == 1) throw std::logic_error("accept failed");
                     return false;
                   }),
               std::logic_error);
  // Every thread unit of the failed runs was given back: look-ahead is still granted.
  EXPECT_TRUE(runs_ahead());
}

TEST(Ladder, LooksAheadOnlyWhileCoresAreFree) {
  if (cores() < 2) GTEST_SKIP() << "one core: no look-ahead";
  EXPECT_TRUE(runs_ahead());
  std::set<std::thread::id> makers;
  {
    CoreHolders holders(cores());  // every core runs a ladder step of another request
    run_ladder(
        4, 2,
        [&](int) {
          makers.insert(std::this_thread::get_id());
          return std::string("c");
        },
        [](int, std::string&&) { return false; });
  }
  EXPECT_EQ(makers, std::set<std::thread::id>{std::this_thread::get_id()})
      << "with no core free the caller runs its ladder itself";
  EXPECT_TRUE(runs_ahead()) << "the holders gave their cores back";
}

TEST(Ladder, WorkersRetireWhenLaterRunsNeedTheCores) {
  if (cores() < 2) GTEST_SKIP() << "one core: no look-ahead";
  std::atomic<int> first_steps{0};
  Gate go;
  std::mutex mutex;
  std::set<std::thread::id> later_makers;
  std::vector<int> seen;
  std::thread run([&] {
    run_ladder(
        10, 2,
        [&](int i) {
          if (i < 2) {
            ++first_steps;
            go.wait();
          } else {
            std::this_thread::sleep_for(2ms);
            std::lock_guard lock(mutex);
            later_makers.insert(std::this_thread::get_id());
          }
          return std::string("c");
        },
        [&](int i, std::string&&) {
          seen.push_back(i);
          return false;
        });
  });
  while (first_steps.load() < 2) std::this_thread::sleep_for(1ms);  // both workers busy
  {
    CoreHolders holders(cores() - 1);  // one ladder thread more than there are cores
    go.open();
    run.join();
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(later_makers.size(), 1u) << "one worker goes on alone once the cores are needed";
}

}  // namespace
}  // namespace app::generation::detail
