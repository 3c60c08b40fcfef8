// Route handlers, one file per area under routes/.
#pragma once

#include "server/api_frame.h"

namespace server::routes {

// health.cpp
ApiResponse health(ApiRequest& req);

}  // namespace server::routes
