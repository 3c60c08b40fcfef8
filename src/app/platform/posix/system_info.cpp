#include "app/platform/system_info.h"

#if defined(APP_PLATFORM_LINUX)
#include <gnu/libc-version.h>
#include <malloc.h>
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

}  // namespace app::platform
