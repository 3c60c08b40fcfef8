#include "app/platform/system_info.h"

namespace app::platform {

bool processor_supports_avx2() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

// The Windows heap keeps freed blocks for reuse on its own.
void keep_large_buffers_in_heap() {}

std::string c_library_version() {
#if defined(_UCRT)
  return "ucrt";
#else
  return "msvcrt";
#endif
}

std::tm local_time(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

}  // namespace app::platform
