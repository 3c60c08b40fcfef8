// The machine the process runs on: processor features, allocator tuning, local time.
#pragma once

#include <ctime>
#include <string>

namespace app::platform {

// Whether the processor and the system support AVX2 (false off x86).
bool processor_supports_avx2();

// Keeps large freed buffers in the heap instead of handing them back to the system
// between images (glibc's malloc; nothing elsewhere).
void keep_large_buffers_in_heap();

// The C library the process runs on, for the start line: "glibc-2.36" (from the running
// library), "msvcrt" on Windows, "libc" where the system does not say.
std::string c_library_version();

// The broken-down local time of `t` (thread-safe: localtime_r, localtime_s on Windows).
std::tm local_time(std::time_t t);

}  // namespace app::platform
