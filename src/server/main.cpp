#include <cstdio>
#include <cstdlib>

#include "app/common/log.h"
#include "app/http/http_server.h"
#include "server/api_frame.h"
#include "server/server_context.h"
#include "server/version.h"

int main() {
  app::use_line_buffering();
  server::ServerContext ctx;
  const char* port_env = std::getenv("ZELVOR_PORT");
  app::http::ServerOptions opts;
  opts.port = port_env ? static_cast<uint16_t>(std::atoi(port_env)) : 18787;
  app::http::HttpServer api(
      opts, [&](app::http::Request& r) { return server::handle_api_request(ctx, r); },
      [](app::http::RequestFault, const std::string& text) {
        app::log_line("[api] " + text);
        return app::http::Response{400, {}, {}};
      });
  api.bind();
  app::log_line(std::string("[server] READY port=") + std::to_string(api.port()) +
                " version=" + server::APP_VERSION);
  api.serve_forever();
  app::log_line("[server] Shut down.");
  return 0;
}
