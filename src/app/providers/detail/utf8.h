// The providers' names for the shared UTF-8 slicing helpers (app/common/utf8.h).
#pragma once

#include "app/common/utf8.h"

namespace app::providers::detail {

using app::utf8_length;
using app::utf8_prefix;
using app::utf8_replace_invalid;
using app::utf8_step;
using app::utf8_suffix;

}  // namespace app::providers::detail
