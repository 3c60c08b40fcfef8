// Run-time choice of instruction set for the hot raster loops. On x86-64 with GCC or
// Clang a kernel is compiled twice, once for the baseline and once for AVX2, and the AVX2
// build runs when the processor has it; elsewhere the baseline build always runs (the
// compiler vectorises it for the target, NEON on ARM). Both builds compute the same
// integers; float kernels never use fused multiply-add, so they agree bit for bit too.
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define APP_IMAGE_X86_CLONES 1
// `flatten` inlines the shared kernel body so that all of it is built for AVX2.
#define APP_IMAGE_AVX2 __attribute__((target("avx2"), flatten))
#endif

namespace app::image::detail {

// True when the AVX2 builds may run: the processor has AVX2 and the test seam allows it.
bool cpu_has_avx2();

// Test seam: false makes every kernel take its portable build (true by default).
void set_simd_allowed(bool allowed);

}  // namespace app::image::detail

// Defines `name(params)` that forwards `args` to `body` built for AVX2 when available.
// `body` must be an inline function or template visible here.
#ifdef APP_IMAGE_X86_CLONES
#define APP_IMAGE_DISPATCH(name, params, args, body)           \
  APP_IMAGE_AVX2 static void name##_avx2 params { body args; } \
  static void name##_base params { body args; }                \
  static void name params {                                    \
    if (::app::image::detail::cpu_has_avx2()) {                \
      name##_avx2 args;                                        \
    } else {                                                   \
      name##_base args;                                        \
    }                                                          \
  }
#else
#define APP_IMAGE_DISPATCH(name, params, args, body) \
  static void name params { body args; }
#endif
