#include "server/api_frame.h"

#include <algorithm>

#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/log.h"
#include "app/common/text.h"
#include "server/server_context.h"

namespace server {
namespace http = app::http;

ApiRequest::ApiRequest(ServerContext& c, const http::Request& r)
    : ctx(c), raw(r), query(parse_query(http::target_query(r.target))) {}

std::string ApiRequest::param(const std::string& name) const {
  return http::first_value(query, name);
}

const nlohmann::json& ApiRequest::body() {
  if (!body_) {
    if (raw.body.empty()) {
      body_ = nlohmann::json::object();
    } else {
      if (!app::is_valid_utf8(raw.body))
        throw app::AppError(app::ErrorCode::kInternal, "请求内容不是 UTF-8 文本");
      nlohmann::json j;
      try {
        app::check_json_limits(raw.body, app::kBodyJsonLimits);
        j = nlohmann::json::parse(raw.body);
      } catch (const app::JsonLimitError& e) {
        throw app::AppError(app::ErrorCode::kInvalidInput, e.request_text());
      } catch (const nlohmann::json::exception& e) {
        throw app::AppError(
            app::ErrorCode::kInternal,
            "请求内容不是有效的 JSON，请检查发送的内容（" + app::json_error_place(e) + "）");
      }
      if (!j.is_object()) throw app::AppError(app::ErrorCode::kInternal, "请求内容不是 JSON 对象");
      body_ = std::move(j);
    }
  }
  return *body_;
}

namespace {

http::Response json_answer(const ServerContext& ctx, int status, const nlohmann::json& body) {
  http::Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"},
               {"Access-Control-Allow-Origin", ctx.allowed_origin}};
  r.body = app::dump_json(body);
  return r;
}

http::Response error_answer(const ServerContext& ctx, int status, const std::string& text) {
  return json_answer(ctx, status, {{"error", text}});
}

http::Response preflight_answer(const ServerContext& ctx) {
  http::Response r;
  r.status = 200;
  r.headers = {{"Access-Control-Allow-Origin", ctx.allowed_origin},
               {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
               {"Access-Control-Allow-Headers", "Content-Type, Authorization"}};
  return r;
}

// Host and Origin guards; the refusal to send, or nullopt when the request may pass.
// An absolute-form target names the host itself, and that name is held to the same rule.
std::optional<http::Response> guard(const ServerContext& ctx, const http::Request& request) {
  if (!http::request_host_allowed(request)) return error_answer(ctx, 403, kForeignHostText);
  if (http::foreign_origin(request, ctx.allowed_origin))
    return error_answer(ctx, 403, kForeignOriginText);
  return std::nullopt;
}

// A failure text as it may be logged: a peer can echo the session token it was sent, and
// no log line may show it.
std::string loggable(const ServerContext& ctx, std::string text) {
  if (!ctx.app_state) return text;
  const std::string token = ctx.app_state->settings().session_token;
  return app::replace_all(std::move(text), token, "***");
}

http::Response run_handler(ServerContext& ctx, const Route& route, http::Request& request) {
  auto trace = [&](const std::string& what) {
    app::log_error("Unhandled error while serving \"" + request.request_line +
                   "\": " + loggable(ctx, what));
  };
  try {
    ApiRequest api(ctx, request);
    ApiResponse res = route.handler(api);
    return json_answer(ctx, res.status, res.body);
  } catch (const app::AppError& e) {
    const int status = app::http_status(e.code());
    // A handled failure (a time-out, a body that is not JSON): one line, no trace. A detail
    // stands in for the user's text, which may echo what a peer was sent.
    if (status >= 500)
      app::log_line("[api] WARN request_failed status=" + std::to_string(status) + " \"" +
                    request.request_line + "\" " +
                    loggable(ctx, e.detail().empty() ? e.user_text() : e.detail()));
    nlohmann::json body = e.extra().is_object() ? e.extra() : nlohmann::json::object();
    body["error"] = e.user_text();
    return json_answer(ctx, status, body);
  } catch (const std::bad_alloc&) {
    app::log_line("[api] WARN request_failed status=503 \"" + request.request_line +
                  "\" out of memory");
    return error_answer(ctx, 503, kOutOfMemoryText);
  } catch (const std::exception& e) {
    trace(app::type_name(e) + ": " + e.what());
    return error_answer(ctx, 500, e.what());
  } catch (...) {
    trace("unknown error");
    return error_answer(ctx, 500, "未知错误");
  }
}

http::Response dispatch(ServerContext& ctx, http::Request& request,
                        const std::vector<Route>& table) {
  if (auto refusal = guard(ctx, request)) return *refusal;
  if (request.method == "OPTIONS") return preflight_answer(ctx);
  if (request.method != "GET" && request.method != "POST")
    return error_answer(ctx, 501, "不支持的请求方法：" + request.method);
  const std::string path = request_path(request.target);
  for (const Route& route : table)
    if (route.method == request.method && route.path == path)
      return run_handler(ctx, route, request);
  return error_answer(ctx, 404, "not found");
}

}  // namespace

http::Response handle_api_request(ServerContext& ctx, http::Request& request) {
  return handle_api_request(ctx, request, route_table());
}

http::Response handle_api_request(ServerContext& ctx, http::Request& request,
                                  const std::vector<Route>& table) {
  http::Response r = dispatch(ctx, request, table);
  app::log_line("[api] \"" + request.request_line + "\" " + std::to_string(r.status) + " -");
  return r;
}

http::Response api_fault_answer(ServerContext& ctx, http::RequestFault fault,
                                const std::string& text) {
  app::log_line("[api] " + text);
  switch (fault) {
    case http::RequestFault::kBodyTooLarge:
      return error_answer(ctx, 413, kBodyTooLargeText);
    case http::RequestFault::kTimedOut:
      return error_answer(ctx, 408, kTimedOutText);
    case http::RequestFault::kBusy:
      return error_answer(ctx, 503, kBusyText);
    case http::RequestFault::kMalformed:
      break;
  }
  return error_answer(ctx, 400, "请求格式错误：" + text);
}

http::ServerOptions api_server_options(int port, int max_connections) {
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = static_cast<uint16_t>(port);
  options.body_limit = kBodyLimitBytes;
  options.read_timeout_seconds = kReadTimeoutSeconds;
  options.max_connections = std::max(1, max_connections);
  options.reserved_connections = std::max(1, options.max_connections / 16);
  // Cheap and touching nothing: the front end can always see that the back end is up.
  options.serve_when_full = [](const http::Request& r) {
    return r.method == "GET" && request_path(r.target) == "/api/health";
  };
  return options;
}

}  // namespace server
