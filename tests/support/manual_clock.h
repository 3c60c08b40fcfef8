// Test support: a Clock whose sleep only advances its own time, so waits of the product
// (polls, retry pauses, deadlines) run in no time and can be read back.
#pragma once

#include <mutex>
#include <vector>

#include "app/common/clock.h"

namespace testsupport {

class ManualClock : public app::Clock {
 public:
  double monotonic() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  double wall() const override {
    std::lock_guard lock(mutex_);
    return wall_base_ + now_;
  }
  void sleep(double seconds) const override {
    std::lock_guard lock(mutex_);
    now_ += seconds;
    sleeps_.push_back(seconds);
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable double now_ = 1000;
  double wall_base_ = 1.8e9;
  mutable std::vector<double> sleeps_;
};

}  // namespace testsupport
