#include "server/bridge_startup.h"

#include "app/bridge/bridge_call.h"
#include "app/bridge/bridge_server.h"
#include "app/common/log.h"
#include "app/photoshop_installer/photoshop_installer.h"

namespace server {

void start_bridge(ServerContext& ctx, const char* version) {
  // The plug-in version test compares with the manifest of the plug-in shipped beside us.
  app::bridge::set_bundled_plugin_version_source(
      app::photoshop_installer::current_bundled_plugin_version);
  try {
    app::bridge::BridgeServerOptions options;
    options.port = static_cast<uint16_t>(ctx.bridge_port);
    options.ws_port = static_cast<uint16_t>(ctx.bridge_ws_port);
    options.allowed_origin = ctx.allowed_origin;
    options.workbench_version = version;
    auto bridge = std::make_unique<app::bridge::BridgeServer>(options);
    // A bridge whose WebSocket half failed is stopped again: the plug-in would
    // register on its HTTP half and commands would still never reach it.
    bridge->start();
    ctx.bridge = std::move(bridge);
  } catch (const std::exception& e) {
    ctx.bridge_error = e.what();
    app::log_line("[server] Bridge init failed: " + ctx.bridge_error);
  } catch (...) {
    ctx.bridge_error = "unknown error";
    app::log_line("[server] Bridge init failed: " + ctx.bridge_error);
  }
}

}  // namespace server
