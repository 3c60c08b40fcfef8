// Route handlers, one file per area under routes/.
#pragma once

#include "server/api_frame.h"

namespace server::routes {

// health.cpp
ApiResponse health(ApiRequest& req);

// bridge.cpp
ApiResponse bridge_status(ApiRequest& req);
ApiResponse bridge_command(ApiRequest& req);

// generate.cpp
ApiResponse generate(ApiRequest& req);
ApiResponse generate_cancel(ApiRequest& req);
ApiResponse generate_status(ApiRequest& req);
ApiResponse generate_retry(ApiRequest& req);
ApiResponse generate_progress(ApiRequest& req);

}  // namespace server::routes
