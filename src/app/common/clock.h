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

}  // namespace app
