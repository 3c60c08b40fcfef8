#include "app/common/clock.h"

#include <mutex>
#include <thread>

namespace app {
namespace {
std::mutex sleeper_mutex;
std::function<void(double)> sleeper;
}  // namespace

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep_for_seconds(double seconds) {
  std::function<void(double)> s;
  {
    std::lock_guard lock(sleeper_mutex);
    s = sleeper;
  }
  if (s) return s(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

const Clock& real_clock() {
  static const Clock clock;
  return clock;
}

void set_sleeper(std::function<void(double)> s) {
  std::lock_guard lock(sleeper_mutex);
  sleeper = std::move(s);
}

}  // namespace app
