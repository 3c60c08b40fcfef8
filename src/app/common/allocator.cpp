#include "app/common/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace app {

void keep_large_buffers() {
#if defined(__GLIBC__)
  // Above the threshold glibc maps each block afresh and unmaps it on free; a 12 MP plane
  // then costs its page faults on every image. Below it, freed blocks are reused, and
  // the trim threshold keeps the heap from being handed back between images.
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

}  // namespace app
