// How many threads a pool of this process should start.
#pragma once

namespace app {

// The cores this process may run on (affinity mask and CPU quota, read once): the size of
// every thread pool and of ONNX Runtime's intra-op threads. hardware_concurrency() counts
// the machine's cores and oversubscribes a pinned or containerised process.
unsigned usable_cores();

}  // namespace app
