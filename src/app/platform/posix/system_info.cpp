#include "app/platform/system_info.h"

#include <algorithm>
#include <fstream>
#include <thread>

#if defined(APP_PLATFORM_LINUX)
#include <gnu/libc-version.h>
#include <malloc.h>
#include <sched.h>
#endif
// The block size query is the C library's, not the kernel's: glibc's wherever it runs.
#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

// glibc's <sys/platform/x86.h> spells its results _Bool, which only g++ takes in C++.
#if defined(APP_PLATFORM_LINUX) && !defined(__clang__) && __has_include(<sys/platform/x86.h>) && \
    (defined(__x86_64__) || defined(__i386__))
#define APP_GLIBC_CPU_FEATURES 1
#include <sys/platform/x86.h>
#endif

namespace app::platform {

bool processor_supports_avx2() {
#if defined(APP_GLIBC_CPU_FEATURES)
  // glibc's table is filled by the loader anyway; __builtin_cpu_supports would link
  // libgcc's own CPUID pass into every start of the process.
  static const bool has = CPU_FEATURE_ACTIVE(AVX2);
  return has;
#elif (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

void keep_large_buffers_in_heap() {
#if defined(APP_PLATFORM_LINUX) && defined(__GLIBC__)
  // Above the threshold glibc maps each block afresh and unmaps it on free; a 12 MP plane
  // then costs its page faults on every image. Below it, freed blocks are reused, and
  // the trim threshold keeps the heap from being handed back between images.
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

size_t allocation_size(void* block) {
#if defined(__GLIBC__)
  return malloc_usable_size(block);
#elif defined(__APPLE__)
  return malloc_size(block);
#else
  (void)block;
  return 0;
#endif
}

#if defined(APP_PLATFORM_LINUX)
namespace {

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The CPU limit of this process's control group: cgroup v2's cpu.max of its own group
// (from /proc/self/cgroup), else v1's quota and period; 0 when there is none.
int cgroup_quota_cores() {
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (line.rfind("0::", 0) != 0) continue;
    const std::string own = line.substr(3);
    for (const std::string& dir : {"/sys/fs/cgroup" + own, std::string("/sys/fs/cgroup")}) {
      if (const int n = cores_of_cpu_max(first_line(dir + "/cpu.max")); n > 0) return n;
    }
  }
  const std::string quota = first_line("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  const std::string period = first_line("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  return quota.empty() || period.empty() ? 0 : cores_of_cpu_max(quota + " " + period);
}

}  // namespace
#endif

int usable_cores() {
  int n = 0;
#if defined(APP_PLATFORM_LINUX)
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (const int quota = cgroup_quota_cores(); quota > 0 && (n <= 0 || quota < n)) n = quota;
#endif
  if (n <= 0) n = int(std::thread::hardware_concurrency());
  return std::max(n, 1);
}

std::string c_library_version() {
#if defined(APP_PLATFORM_LINUX) && defined(__GLIBC__)
  return std::string("glibc-") + gnu_get_libc_version();
#elif defined(__GLIBC__)
  return "glibc-" + std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__);
#else
  return "libc";
#endif
}

std::tm local_time(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

long utc_offset_seconds(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local.tm_gmtoff;
}

}  // namespace app::platform
