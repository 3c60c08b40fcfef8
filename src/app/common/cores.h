// How many processors this process may really use.
#pragma once

namespace app {

// CPUs the process may run on: the CPUs of its affinity mask, lowered to the CPU quota of
// its control group (cgroup v2 "cpu.max" or v1 "cpu.cfs_quota_us", rounded up) when it
// has one; at least 1. A container or `taskset` that allows 2 of 64 cores gives 2, where
// std::thread::hardware_concurrency() would say 64. Read once, then cached.
unsigned usable_cores();

}  // namespace app
