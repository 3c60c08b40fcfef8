#include "app/bridge/detail/bridge_http.h"

#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "app/bridge/bridge_server.h"
#include "app/bridge/contract.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/http/host_guard.h"
#include "app/http/query.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"

namespace app::bridge::detail {
namespace {

struct Call {
  BridgeState& state;
  const BridgeHttpConfig& config;
  http::Query query;
  nlohmann::json body;
};

http::Headers base_headers(const BridgeHttpConfig& config) {
  return {{"Server", BRIDGE_SERVER_HEADER}, {"Access-Control-Allow-Origin", config.allowed_origin}};
}

http::Response json_answer(const BridgeHttpConfig& config, int status, const nlohmann::json& body) {
  http::Response r;
  r.status = status;
  r.headers = base_headers(config);
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.body = dump_json(body);
  return r;
}

http::Response failure(const BridgeHttpConfig& config, int status, const std::string& error) {
  return json_answer(config, status, {{"ok", false}, {"error", error}});
}

// /bridge/file: only exact path texts that a queued command named. The file is streamed
// from its descriptor, so a multi-GB document costs no more memory than a small one.
http::Response serve_file(Call& c) {
  std::string error;
  try {
    const std::string path = http::first_value(c.query, "path");
    if (path.empty()) throw std::runtime_error("缺少 path 参数");
    if (!c.state.file_is_allowed(path))
      throw std::runtime_error("该文件未由工作台授权给 Photoshop");
    const std::filesystem::path real = expand_home(path);
    // Only a regular file outside the kernel's pseudo-file systems (whose sizes lie and
    // whose reads can be endless); the open never blocks on a FIFO under an allowed name.
    platform::RegularFile opened = platform::open_regular_file(real);
    if (opened.outcome != platform::OpenOutcome::kOpened)
      throw std::runtime_error(platform::path_to_utf8(real));
    http::Response r;
    r.file = std::make_shared<http::FileBody>(std::move(opened.file), opened.size);
    r.headers = base_headers(c.config);
    r.headers.emplace_back("Content-Type",
                           guess_content_type(platform::path_to_utf8(real.filename())));
    return r;
  } catch (const std::exception& e) {
    error = e.what();
  }
  return failure(c.config, 404, "无法读取本地结果文件：" + error);
}

nlohmann::json health(Call& c) {
  BridgeSnapshot s = c.state.snapshot();
  return {{"ok", true},
          {"service", BRIDGE_SERVICE_NAME},
          {"version", c.config.workbench_version},
          {"photoshop_connected", s.photoshop_connected},
          {"workflow", s.workflow}};
}

nlohmann::json next_command(Call& c) {
  auto command = c.state.next_command();
  return {{"ok", true}, {"command", command ? command->to_json() : nlohmann::json()}};
}

nlohmann::json photoshop(Call& c) {
  BridgeSnapshot s = c.state.snapshot();
  return {{"ok", true},
          {"connected", s.photoshop_connected},
          {"photoshop", s.photoshop_json()},
          {"workflow", s.workflow},
          {"open_requested_at", s.open_requested_at},
          {"focus_requested_at", s.focus_requested_at}};
}

nlohmann::json get_command_result(Call& c) {
  const std::string id = http::first_value(c.query, "id");
  auto result = c.state.command_result(id);
  return {{"ok", true}, {"id", id}, {"result", result ? *result : nlohmann::json()}};
}

nlohmann::json post_register(Call& c) {
  c.state.register_photoshop(c.body);
  return {{"ok", true}};
}

nlohmann::json post_open(Call& c) {
  std::string workflow = text_member(c.body, "workflow");
  return {{"ok", true},
          {"workflow", c.state.set_workflow(workflow.empty() ? DEFAULT_WORKFLOW : workflow)}};
}

nlohmann::json post_focus(Call& c) {
  c.state.request_focus();
  return {{"ok", true}};
}

nlohmann::json post_command_result(Call& c) {
  c.state.finish_command(text_member(c.body, "id"),
                         normalize_result(json_member(c.body, "result")));
  return {{"ok", true}};
}

nlohmann::json post_command(Call& c) {
  std::string id =
      c.state.enqueue_command(text_member(c.body, "type"), json_member(c.body, "payload"));
  return {{"ok", true}, {"id", id}};
}

struct BridgeRoute {
  const char* method;
  const char* path;
  nlohmann::json (*handler)(Call&);
};

// Every JSON route of the endpoint; /bridge/file answers bytes and is handled apart.
constexpr BridgeRoute kRoutes[] = {
    {"GET", "/health", health},
    {"GET", "/bridge/commands/next", next_command},
    {"GET", "/bridge/photoshop", photoshop},
    {"GET", "/bridge/command-result", get_command_result},
    {"POST", "/bridge/register", post_register},
    {"POST", "/bridge/open", post_open},
    {"POST", "/bridge/focus", post_focus},
    {"POST", "/bridge/command-result", post_command_result},
    {"POST", "/bridge/command", post_command},
};

}  // namespace

http::Response handle_bridge_request(BridgeState& state, const BridgeHttpConfig& config,
                                     http::Request& request) {
  try {
    // The plug-in names 127.0.0.1 or localhost; any other Host is a page of a foreign
    // site whose name was rebound to this machine, which must not read commands or files.
    if (!http::request_host_allowed(request))
      return failure(config, 403, "拒绝访问：请求的主机名不是本机地址");
    if (auto foreign = http::foreign_origin(request, config.allowed_origin))
      return failure(config, 403, "不允许的来源：" + *foreign);
    if (request.method == "OPTIONS") {
      http::Response r{204, base_headers(config), {}};
      r.headers.emplace_back("Access-Control-Allow-Headers", "*");
      r.headers.emplace_back("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
      return r;
    }
    if (request.method != "GET" && request.method != "POST")
      return failure(config, 501, "不支持的请求方法 " + request.method);

    Call call{state, config, http::parse_query(http::target_query(request.target)),
              nlohmann::json::object()};
    if (request.method == "POST" && !request.body.empty()) {
      try {
        call.body = parse_json(request.body, kBodyJsonLimits);
      } catch (const JsonLimitError& e) {
        return failure(config, 400, e.request_text());
      } catch (const AppError& e) {
        return failure(config, 400, e.user_text());
      }
      if (!call.body.is_object()) return failure(config, 400, "请求内容不是 JSON 对象");
    }
    const std::string_view path = http::target_path(request.target);
    if (request.method == "GET" && path == "/bridge/file") return serve_file(call);
    for (const BridgeRoute& route : kRoutes)
      if (request.method == route.method && path == route.path)
        return json_answer(config, 200, route.handler(call));
    return failure(config, 404, "本地后台没有这个地址");
  } catch (const std::exception& e) {
    return failure(config, 500, e.what());
  }
}

http::Response bridge_fault_response(const BridgeHttpConfig& config, http::RequestFault fault,
                                     const std::string& text) {
  if (fault == http::RequestFault::kBusy)
    return failure(config, 503, "本地桥接繁忙：同时连接过多，请稍后重试");
  return failure(config, 400, fault == http::RequestFault::kBodyTooLarge ? "本地请求过大" : text);
}

std::string guess_content_type(const std::string& file_name) {
  static const std::unordered_map<std::string, std::string> kTypes = {
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".jpe", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ico", "image/vnd.microsoft.icon"},
      {".svg", "image/svg+xml"},
      {".avif", "image/avif"},
      {".psd", "image/vnd.adobe.photoshop"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".txt", "text/plain"},
      {".csv", "text/csv"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".xml", "text/xml"},
      {".mp4", "video/mp4"},
  };
  auto ext = to_lower_ascii(platform::path_from_utf8(file_name).extension().string());

  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace app::bridge::detail
