#pragma once

namespace server {
inline constexpr const char* APP_VERSION = "0.10.9";
}
