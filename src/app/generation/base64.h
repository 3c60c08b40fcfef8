// Forwards to app/common/base64.h for the batch-edit code that still includes this path;
// delete once it includes the common header.
#pragma once

#include "app/common/base64.h"

namespace app::generation {
using app::base64_decode_strict;
using app::base64_encode;
using app::is_base64_letter;
}  // namespace app::generation
