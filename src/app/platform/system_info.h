// The machine the process runs on: processor features, allocator tuning, local time.
#pragma once

#include <charconv>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace app::platform {

// Whether the processor and the system support AVX2 (false off x86).
bool processor_supports_avx2();

// Keeps large freed buffers in the heap instead of handing them back to the system
// between images (glibc's malloc; nothing elsewhere).
void keep_large_buffers_in_heap();

// The usable size of a block from std::malloc (at least what was asked); 0 where the C
// library cannot say.
size_t allocation_size(void* block);

// The cores this process may run on: its affinity mask's processors (a pinned process
// or a container has fewer than the machine), capped by a CPU quota of its control group
// (Linux), at least 1. Thread pools are sized by this, never by the machine's count.
int usable_cores();

// Whole cores granted by a control group's CPU limit in the "cpu.max" form
// ("<quota> <period>" in microseconds, "max <period>" for none), rounded up; 0 when the
// text sets no limit or cannot be read.
inline int cores_of_cpu_max(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return 0;
  long long quota = 0, period = 0;
  const std::string_view q = text.substr(0, space);
  std::string_view p = text.substr(space + 1);
  while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.remove_suffix(1);
  if (std::from_chars(q.data(), q.data() + q.size(), quota).ec != std::errc() ||
      std::from_chars(p.data(), p.data() + p.size(), period).ec != std::errc() || quota <= 0 ||
      period <= 0) {
    return 0;
  }
  return int((quota + period - 1) / period);
}

// The C library the process runs on, for the start line: "glibc-2.36" (from the running
// library), "msvcrt" on Windows, "libc" where the system does not say.
std::string c_library_version();

// The broken-down local time of `t` (thread-safe: localtime_r, localtime_s on Windows).
std::tm local_time(std::time_t t);

// Seconds east of UTC of the local time at `t` (daylight saving included).
long utc_offset_seconds(std::time_t t);

// The offset as strftime's "%z" writes it on POSIX: "+0800", "-0330". (Windows' C library
// writes the zone's name there, in the ANSI code page.)
inline std::string utc_offset_text(long seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const long minutes = (seconds < 0 ? -seconds : seconds) / 60;
  std::string out(1, sign);
  const long hh = minutes / 60, mm = minutes % 60;
  out += char('0' + hh / 10 % 10);
  out += char('0' + hh % 10);
  out += char('0' + mm / 10);
  out += char('0' + mm % 10);
  return out;
}

}  // namespace app::platform
