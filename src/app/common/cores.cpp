#include "app/common/cores.h"

#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "app/common/fs.h"
#include "app/common/text.h"

namespace app {
namespace {

#if defined(__linux__)
std::optional<std::string> read_small(const std::string& path) {
  try {
    return read_file_bytes(path, 4096);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Cores the quota of the control group allows, or nothing when it sets none.
std::optional<unsigned> quota_cores() {
  std::string group;  // the v2 group: the line "0::/path" of /proc/self/cgroup
  if (auto lines = read_small("/proc/self/cgroup")) {
    const size_t at = lines->starts_with("0::") ? 0 : lines->find("\n0::");
    if (at != std::string::npos) {
      const size_t from = at == 0 ? 3 : at + 4;
      group = trim(lines->substr(from, lines->find('\n', from) - from));
    }
  }
  auto cores_of = [](double quota, double period) -> std::optional<unsigned> {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<unsigned>(std::max(1.0, std::ceil(quota / period)));
  };
  // A quota on any group above this one binds it too: the smallest counts.
  std::optional<unsigned> least;
  bool v2 = false;
  for (std::string at = group;; at = at.substr(0, at.rfind('/'))) {
    if (auto max = read_small("/sys/fs/cgroup" + at + "/cpu.max")) {
      v2 = true;
      // "{quota} {period}", or "max {period}" without a quota.
      const std::string text = trim(*max);
      const size_t blank = text.find(' ');
      if (blank != std::string::npos && !text.starts_with("max")) {
        try {
          auto here = cores_of(std::stod(text.substr(0, blank)), std::stod(text.substr(blank + 1)));
          if (here && (!least || *here < *least)) least = here;
        } catch (const std::exception&) {
        }
      }
    }
    if (at.empty() || at == "/") break;
  }
  if (v2) return least;
  auto quota = read_small("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  auto period = read_small("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  if (quota && period) {
    try {
      return cores_of(std::stod(*quota), std::stod(*period));
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}
#endif

unsigned count_cores() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = std::max(1, CPU_COUNT(&set));
  if (auto quota = quota_cores()) cores = std::min(cores, *quota);
#endif
  return cores;
}

}  // namespace

unsigned usable_cores() {
  static const unsigned cores = count_cores();
  return cores;
}

}  // namespace app
