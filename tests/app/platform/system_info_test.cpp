#include "app/platform/system_info.h"

#include <gtest/gtest.h>

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

TEST(UsableCores, CpuMaxQuotaRoundsUpAndMaxIsNoLimit) {
  struct Case {
    const char* text;
    int cores;
  } cases[] = {
      {"max 100000\n", 0},
      {"400000 100000\n", 4},
      {"150000 100000", 2},
      {"50000 100000\n", 1},
      {"", 0},
      {"garbage", 0},
      {"-1 100000", 0},
      {"100000 0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(app::platform::cores_of_cpu_max(c.text), c.cores) << c.text;
}

#if defined(APP_TEST_LINUX_CALLS)
// A thread pinned to one processor may run on one core, whatever the machine has.
TEST(UsableCores, FollowsTheAffinityMask) {
  int seen = 0;
  std::thread([&] {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    seen = app::platform::usable_cores();
  }).join();
  EXPECT_EQ(seen, 1);
  EXPECT_GE(app::platform::usable_cores(), 1);
  EXPECT_LE(app::platform::usable_cores(), int(std::thread::hardware_concurrency()));
}
#endif

}  // namespace
