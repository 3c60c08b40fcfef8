// Start-up check of the text toolkit for the --selftest-import mode: proves that the
// Unicode tables and the font engine load and that the primitives compute.
#pragma once

namespace app::text_toolkit {

// Throws std::runtime_error (Chinese text) when a library is missing or a result is off.
void self_check();

}  // namespace app::text_toolkit
