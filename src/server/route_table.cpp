// The route table of the local API: one row per (method, path). A route that is
// not built yet is simply absent and answers 404.
#include "server/api_frame.h"
#include "server/routes/routes.h"

namespace server {

const std::vector<Route>& route_table() {
  static const std::vector<Route> table = {
      {"GET", "/api/health", routes::health},
      {"GET", "/api/bridge/status", routes::bridge_status},
      {"POST", "/api/bridge/command", routes::bridge_command},
      {"POST", "/api/settings/output-dir", routes::settings_output_dir},
      {"GET", "/api/cache/stats", routes::cache_stats},
      {"POST", "/api/cache/clear", routes::cache_clear},
      {"POST", "/api/cache/open-dir", routes::cache_open_dir},
  };
  return table;
}

}  // namespace server
