#include "server/bridge_startup.h"

#include "app/common/log.h"

namespace server {

void start_bridge(ServerContext& ctx, const char* /*version*/) {
  // This build carries no bridge component yet, so Photoshop stays unreachable.
  ctx.bridge_error = "此版本未包含 Photoshop 桥接组件";
  app::log_line("[server] Bridge init failed: " + ctx.bridge_error);
}

}  // namespace server
