// Processor feature check behind the AVX2 kernel builds.
#include <atomic>

#include "app/image/detail/cpu.h"

#include "app/platform/system_info.h"

namespace app::image::detail {
namespace {

std::atomic<bool> g_simd_allowed{true};

bool processor_has_avx2() {
#if defined(APP_IMAGE_X86_CLONES)
  return platform::processor_supports_avx2();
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
