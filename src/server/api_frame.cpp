#include "server/api_frame.h"

#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/log.h"
#include "app/common/text.h"
#include "server/server_context.h"

namespace server {

ApiRequest::ApiRequest(ServerContext& c, const app::http::Request& r) : ctx(c), raw(r) {
  auto q = r.target.find('?');
  if (q != std::string::npos) query = parse_query(std::string_view(r.target).substr(q + 1));
}

std::string ApiRequest::param(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

const nlohmann::json& ApiRequest::body() {
  if (!body_) {
    if (raw.body.empty()) {
      body_ = nlohmann::json::object();
    } else {
      if (!app::is_valid_utf8(raw.body))
        throw app::AppError(app::ErrorCode::kInternal, "请求内容不是 UTF-8 文本");
      nlohmann::json j = app::parse_json(raw.body);
      if (!j.is_object()) throw app::AppError(app::ErrorCode::kInternal, "请求内容不是 JSON 对象");
      body_ = std::move(j);
    }
  }
  return *body_;
}

std::map<std::string, std::vector<std::string>> parse_query(std::string_view query) {
  std::map<std::string, std::vector<std::string>> out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      std::string value = app::percent_decode(pair.substr(eq + 1), true);
      if (!value.empty()) out[app::percent_decode(pair.substr(0, eq), true)].push_back(value);
    }
    pos = amp + 1;
  }
  return out;
}

app::http::Response handle_api_request(ServerContext& ctx, app::http::Request& request) {
  auto json_answer = [&](int status, const nlohmann::json& body) {
    app::http::Response r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json; charset=utf-8"},
                 {"Access-Control-Allow-Origin", ctx.allowed_origin}};
    r.body = app::dump_json(body);
    return r;
  };
  std::string path = request.target.substr(0, request.target.find('?'));
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (const Route& route : route_table()) {
    if (route.method == request.method && route.path == path) {
      ApiRequest api(ctx, request);
      ApiResponse res = route.handler(api);
      app::http::Response r = json_answer(res.status, res.body);
      app::log_line("[api] \"" + request.request_line + "\" " + std::to_string(r.status) + " -");
      return r;
    }
  }
  app::log_line("[api] \"" + request.request_line + "\" 404 -");
  return json_answer(404, {{"error", "not found"}});
}

}  // namespace server
