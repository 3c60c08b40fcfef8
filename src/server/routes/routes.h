// Route handlers, one file per area under routes/.
#pragma once

#include "server/api_frame.h"

namespace server::routes {

// health.cpp
ApiResponse health(ApiRequest& req);

// bridge.cpp
ApiResponse bridge_status(ApiRequest& req);
ApiResponse bridge_command(ApiRequest& req);

// plugin.cpp
ApiResponse plugin_detect(ApiRequest& req);
ApiResponse plugin_install(ApiRequest& req);

}  // namespace server::routes
