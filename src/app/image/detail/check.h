// Argument checks shared by the raster services.
#pragma once

#include <string>

#include "app/common/error.h"

namespace app::image::detail {

// Throws AppError(kInvalidInput) with a developer-facing detail; used for arguments that
// only a programming error can produce (mismatched channels, negative sizes).
[[noreturn]] inline void bad_argument(const std::string& what) {
  throw AppError(ErrorCode::kInvalidInput, "图片参数无效", nlohmann::json::object(), what);
}

inline void require(bool ok, const char* what) {
  if (!ok) bad_argument(what);
}

}  // namespace app::image::detail
