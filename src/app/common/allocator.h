// Process-wide allocator settings made once at start-up.
#pragma once

namespace app {

// Keeps freed large buffers (decoded images, grey planes) in the process for the next
// image instead of returning them to the system, so a batch does not pay fresh page
// faults on every image. The heap then stays at its peak, which a batch reaches with its
// first images anyway. A no-op where the C library offers no such setting.
void keep_large_buffers();

}  // namespace app
