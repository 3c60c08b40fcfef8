// A clock that stands still until the test moves it, for code that sleeps on an app::Clock
// while the test plays the other side: sleep() blocks until the clock has been moved past
// the sleeper's wake-up time. wait_for_sleeps(n) returns once the n-th sleep has begun: the
// code has reached its wait (or, after a move, gone back to it rather than ending it).
// Move it by binary-exact amounts (0.5, 15) so a deadline is met exactly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "app/common/clock.h"

namespace testsupport {

class StepClock : public app::Clock {
 public:
  double monotonic() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  double wall() const override { return kWallBase + monotonic(); }
  void sleep(double seconds) const override {
    std::unique_lock lock(mutex_);
    const double until = now_ + seconds;
    ++sleeps_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= until; });
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
    changed_.notify_all();
  }
  // Sleeps begun so far.
  size_t sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // True once `n` sleeps have begun; false if that has not happened within 20 s of real
  // time (code that never waits: the test fails instead of hanging).
  bool wait_for_sleeps(size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeps_ >= n; });
  }

 private:
  static constexpr double kWallBase = 1.7e9;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  double now_ = 1000;
  mutable size_t sleeps_ = 0;
};

}  // namespace testsupport
