// Step 5 of start-up: bringing up the Photoshop bridge. A failure never stops the
// start: its text becomes the bridge error and the process serves REST-only.
#pragma once

#include "server/server_context.h"

namespace server {

// Starts the bridge on ctx.bridge_port (WebSocket on ctx.bridge_ws_port), reporting `version`,
// and keeps it in ctx.bridge. On failure sets ctx.bridge_error and prints
// "[server] Bridge init failed: {error}"; ctx.bridge stays null.
void start_bridge(ServerContext& ctx, const char* version);

}  // namespace server
