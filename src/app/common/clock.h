// Clocks: wall time as the records store it, and a seam so tests can skip waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace app {

// Milliseconds since the epoch (bridge records).
int64_t now_ms();
// Seconds since the epoch with fraction (job records).
double now_seconds();
// Monotonic seconds, for time-outs.
double monotonic_seconds();

// Sleeps for `seconds`; tests may replace the sleeper with set_sleeper().
void sleep_for_seconds(double seconds);
void set_sleeper(std::function<void(double)> sleeper);  // empty restores the real one

// The time source and sleeper of waits that tests must be able to skip (poll intervals,
// retry pauses, deadlines). Code that waits takes a Clock and reads both from it, so a
// test clock whose sleep advances its time runs the product's own timings in no time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double monotonic() const { return monotonic_seconds(); }
  virtual double wall() const { return now_seconds(); }  // seconds since the epoch
  virtual void sleep(double seconds) const { sleep_for_seconds(seconds); }
};

// The real clock (monotonic_seconds and sleep_for_seconds).
const Clock& real_clock();

}  // namespace app
