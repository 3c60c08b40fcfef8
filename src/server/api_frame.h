// The local API frame: what every route shares. A request passes the Host and
// Origin guards, then is matched on (method, path) in the route table; handlers get
// the parsed query and read the JSON body themselves; answers are JSON with the
// cross-origin header, and every request writes one "[api]" log line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/http_server.h"
#include "server/request_front.h"

namespace server {

struct ServerContext;  // process-wide state handed to handlers (server_context.h)

// Origin allowed when ZELVOR_ALLOWED_ORIGIN is unset or blank.
inline constexpr const char* kDefaultAllowedOrigin = "http://localhost:5173";
// Largest request body taken (room for a 25 MB recording as Base64); larger: 413.
inline constexpr uint64_t kBodyLimitBytes = 64ull << 20;
// Time a client has to send its whole request; then 408 (or a quiet close if it
// never sent a byte).
inline constexpr double kReadTimeoutSeconds = 30.0;

inline constexpr const char* kForeignOriginText = "拒绝访问：请求来源不是本应用的前端";
inline constexpr const char* kForeignHostText = "拒绝访问：请求的主机名不是本机地址";
inline constexpr const char* kBodyTooLargeText = "请求内容过大：上限为 64 MiB";
inline constexpr const char* kTimedOutText = "请求读取超时";
// Connections served at once by the API; a sixteenth of them kept for requests that
// arrive whole (the front end's), and /api/health is answered even when all are taken.
// ZELVOR_MAX_CONNECTIONS sets the cap (tests).
inline constexpr int kMaxConnections = 64;
// Past the cap: 503, the request unread.
inline constexpr const char* kBusyText = "后端繁忙：同时处理的连接已满，请稍后重试";
// A request that ran the process out of memory: 503, the process goes on.
inline constexpr const char* kOutOfMemoryText =
    "内存不足，本次处理未能完成：请减少同时处理的图片后重试";

class ApiRequest {
 public:
  ApiRequest(ServerContext& ctx, const app::http::Request& raw);

  ServerContext& ctx;
  const app::http::Request& raw;
  // Parameter name → values, per-cent and plus decoded, empty values dropped.
  app::http::Query query;

  // First value of a query parameter, or empty text.
  std::string param(const std::string& name) const;
  // The body as a JSON object (empty object for an empty body). Read once; throws
  // AppError(kInternal) on a body that is not UTF-8 JSON text of an object.
  const nlohmann::json& body();

 private:
  std::optional<nlohmann::json> body_;
};

struct ApiResponse {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();
};

// Handlers throw app::AppError to end a request with its code's status and
// {"error": user text, ...extra}; any other exception is answered 500.
using RouteHandler = std::function<ApiResponse(ApiRequest&)>;

struct Route {
  std::string method;
  std::string path;
  RouteHandler handler;
};

// The whole route table (route_table.cpp).
const std::vector<Route>& route_table();

// Runs the frame rules on one request and returns the answer to send.
app::http::Response handle_api_request(ServerContext& ctx, app::http::Request& request);
// The same with another route table (tests).
app::http::Response handle_api_request(ServerContext& ctx, app::http::Request& request,
                                       const std::vector<Route>& table);

// The answer to a request that could not be read (400, 413, 408, or 503 when every
// connection slot was taken), logged as "[api] {protocol error}".
app::http::Response api_fault_answer(ServerContext& ctx, app::http::RequestFault fault,
                                     const std::string& text);

// The API server's options: port, limits, and the connection cap of `max_connections`
// with a sixteenth of it reserved, /api/health served when all are taken.
app::http::ServerOptions api_server_options(int port, int max_connections);

}  // namespace server
