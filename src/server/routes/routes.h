// Route handlers, one file per area under routes/.
#pragma once

#include "server/api_frame.h"

namespace server::routes {

// health.cpp
ApiResponse health(ApiRequest& req);

// bridge.cpp
ApiResponse bridge_status(ApiRequest& req);
ApiResponse bridge_command(ApiRequest& req);

// settings.cpp
ApiResponse cache_stats(ApiRequest& req);
ApiResponse cache_clear(ApiRequest& req);
ApiResponse cache_open_dir(ApiRequest& req);
ApiResponse settings_output_dir(ApiRequest& req);

}  // namespace server::routes
