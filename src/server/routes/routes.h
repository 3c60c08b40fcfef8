// Route handlers, one file per area under routes/.
#pragma once

#include "server/api_frame.h"

namespace server::routes {

// health.cpp
ApiResponse health(ApiRequest& req);

// bridge.cpp
ApiResponse bridge_status(ApiRequest& req);
ApiResponse bridge_command(ApiRequest& req);

// batch_edit.cpp
ApiResponse batch_edit_fonts(ApiRequest& req);
ApiResponse batch_edit_font_list(ApiRequest& req);

}  // namespace server::routes
