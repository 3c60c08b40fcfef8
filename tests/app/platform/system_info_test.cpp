#include "app/platform/system_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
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

// The generation log's time ends with the offset as "+0800": Windows' "%z" writes the
// zone's name instead (in the ANSI code page), so the offset is computed. The zones are
// given as TZ rules, which both C libraries read.
TEST(LocalTime, OffsetOfTheZoneAsSignedHoursAndMinutes) {
  struct Case {
    const char* tz;
    long seconds;
    const char* text;
  } cases[] = {
      {"CST-8", 8 * 3600, "+0800"},
      {"IST-5:30", 5 * 3600 + 1800, "+0530"},
      {"NST3:30", -(3 * 3600 + 1800), "-0330"},
      {"UTC0", 0, "+0000"},
  };
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  for (const Case& c : cases) {
#ifdef _WIN32
    ::_putenv_s("TZ", c.tz);
    ::_tzset();
#else
    ::setenv("TZ", c.tz, 1);
    ::tzset();
#endif
    const long offset = app::platform::utc_offset_seconds(1767225600);  // 2026-01-01 00:00 UTC
    EXPECT_EQ(offset, c.seconds) << c.tz;
    EXPECT_EQ(app::platform::utc_offset_text(offset), c.text) << c.tz;
  }
#ifdef _WIN32
  ::_putenv_s("TZ", saved.c_str());
  ::_tzset();
#else
  if (before)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
#endif
}

}  // namespace
