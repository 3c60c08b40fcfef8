#include "app/platform/system_info.h"

#include <malloc.h>
#include <windows.h>

#include <algorithm>
#include <bitset>
#include <thread>

namespace app::platform {

bool processor_supports_avx2() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

// Nothing to set: app/block_pool keeps the large blocks.
void keep_large_buffers_in_heap() {}

size_t allocation_size(void* block) { return _msize(block); }

int usable_cores() {
  DWORD_PTR process = 0, system = 0;
  int n = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
    n = int(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  }
  if (n <= 0) n = int(std::thread::hardware_concurrency());
  return std::max(n, 1);
}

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

long utc_offset_seconds(std::time_t t) {
  std::tm local = local_time(t);
  // The local fields read as if they were UTC, less the moment itself.
  return static_cast<long>(::_mkgmtime(&local) - t);
}

}  // namespace app::platform
