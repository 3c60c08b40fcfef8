#include "app/common/allocator.h"

#include "app/platform/system_info.h"

namespace app {

void keep_large_buffers() { platform::keep_large_buffers_in_heap(); }

}  // namespace app
