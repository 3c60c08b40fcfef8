#include "app/bridge/bridge_server.h"

#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/bridge/detail/bridge_http.h"
#include "app/bridge/detail/ws_protocol.h"
#include "app/bridge/ws_endpoint.h"
#include "app/common/error.h"
#include "app/http/http_server.h"

namespace app::bridge {

struct BridgeServer::Impl {
  BridgeServerOptions options;
  detail::BridgeHttpConfig http_config;
  std::shared_ptr<BridgeState> state;
  std::unique_ptr<http::HttpServer> http;
  std::thread http_thread;
  std::unique_ptr<WsEndpoint> ws;
};

BridgeServer::BridgeServer(BridgeServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  m.http_config = {m.options.allowed_origin, m.options.workbench_version};
  m.state = std::make_shared<BridgeState>(m.options.state);

  http::ServerOptions http_options;
  http_options.host = m.options.host;
  http_options.port = m.options.port;
  http_options.body_limit = BRIDGE_BODY_LIMIT;
  m.http = std::make_unique<http::HttpServer>(
      http_options,
      [state = m.state, config = m.http_config](http::Request& r) {
        return detail::handle_bridge_request(*state, config, r);
      },
      [config = m.http_config](http::RequestFault fault, const std::string& text) {
        return detail::bridge_fault_response(config, fault, text);
      });
  try {
    m.http->bind();
  } catch (const std::system_error& e) {
    // Name the port: "Address already in use" alone does not say which one.
    throw std::system_error(e.code(),
                            "HTTP 桥接端口 " + std::to_string(m.options.port) + " 绑定失败");
  }

  WsEndpointOptions ws_options;
  ws_options.host = m.options.host;
  ws_options.port = m.options.ws_port;
  ws_options.allowed_origin = m.options.allowed_origin;
  ws_options.handshake_timeout_seconds = m.options.ws_handshake_timeout_seconds;
  ws_options.idle_ping_seconds = m.options.ws_idle_ping_seconds;
  ws_options.send_timeout_seconds = m.options.ws_send_timeout_seconds;
  ws_options.max_clients = m.options.ws_max_clients;
  m.ws = std::make_unique<WsEndpoint>(m.state, ws_options);
}

BridgeServer::~BridgeServer() { stop(); }

uint16_t BridgeServer::port() const { return impl_->http->port(); }

uint16_t BridgeServer::ws_port() const { return impl_->ws->bound_port(); }

void BridgeServer::start() {
  Impl& m = *impl_;
  if (!m.http_thread.joinable())
    m.http_thread = std::thread([http = m.http.get()] { http->serve_forever(); });
  m.ws->start();
  if (!m.ws->wait_ready(m.options.ws_ready_timeout_seconds))
    throw AppError(ErrorCode::kUnavailable,
                   "WebSocket 桥接端口 " + std::to_string(m.options.ws_port) + " 绑定失败");
}

void BridgeServer::stop() {
  Impl& m = *impl_;
  m.ws->stop();
  m.http->stop();
  if (m.http_thread.joinable()) m.http_thread.join();
}

BridgeState& BridgeServer::state() { return *impl_->state; }

std::shared_ptr<BridgeState> BridgeServer::shared_state() { return impl_->state; }

void self_check() {
  if (detail::websocket_accept("dGhlIHNhbXBsZSBub25jZQ==") != "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")
    throw std::runtime_error("WebSocket 握手计算异常");
  BridgeState state;
  std::string id = state.enqueue_command("self-check", {{"file_path", "a.png"}});
  auto command = state.next_command();
  if (!command || command->id != id || !state.file_is_allowed("a.png"))
    throw std::runtime_error("桥接命令队列异常");
  state.finish_command(id, {{"ok", true}});
  if (!state.wait_for_result(id, 0)) throw std::runtime_error("桥接命令结果异常");
}

}  // namespace app::bridge
