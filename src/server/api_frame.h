// The local API frame: what every route shares. Requests are matched on
// (method, path) in the route table; handlers get the parsed query and read the
// JSON body themselves; answers are JSON with the cross-origin headers.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/http_server.h"

namespace server {

struct ServerContext;  // process-wide state handed to handlers (server_context.h)

class ApiRequest {
 public:
  ApiRequest(ServerContext& ctx, const app::http::Request& raw);

  ServerContext& ctx;
  const app::http::Request& raw;
  // Parameter name → values, per-cent and plus decoded, empty values dropped.
  std::map<std::string, std::vector<std::string>> query;

  // First value of a query parameter, or empty text.
  std::string param(const std::string& name) const;
  // The body as a JSON object (empty object without Content-Length or with 0).
  // Read once; throws on a body that is not UTF-8 JSON text of an object.
  const nlohmann::json& body();

 private:
  std::optional<nlohmann::json> body_;
};

struct ApiResponse {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();
};

using RouteHandler = std::function<ApiResponse(ApiRequest&)>;

struct Route {
  std::string method;
  std::string path;
  RouteHandler handler;
};

// The whole route table (route_table.cpp).
const std::vector<Route>& route_table();

// Parses a query string into name → values (per-cent and plus decoding).
std::map<std::string, std::vector<std::string>> parse_query(std::string_view query);

// Runs the frame rules on one request and returns the answer to send.
app::http::Response handle_api_request(ServerContext& ctx, app::http::Request& request);

}  // namespace server
