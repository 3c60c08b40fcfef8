// Processor feature check behind the AVX2 kernel builds.
#include <atomic>

#include "app/image/detail/cpu.h"

// glibc's <sys/platform/x86.h> spells its results _Bool, which only g++ takes in C++.
#if defined(APP_IMAGE_X86_CLONES) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#define APP_IMAGE_GLIBC_CPU_FEATURES 1
#include <sys/platform/x86.h>
#endif

namespace app::image::detail {
namespace {

std::atomic<bool> g_simd_allowed{true};

bool processor_has_avx2() {
#if defined(APP_IMAGE_GLIBC_CPU_FEATURES)
  // glibc's table is filled by the loader anyway; __builtin_cpu_supports would link
  // libgcc's own CPUID pass into every start of the process.
  static const bool has = CPU_FEATURE_ACTIVE(AVX2);
  return has;
#elif defined(APP_IMAGE_X86_CLONES)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace

bool cpu_has_avx2() {
  return g_simd_allowed.load(std::memory_order_relaxed) && processor_has_avx2();
}

void set_simd_allowed(bool allowed) { g_simd_allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace app::image::detail
