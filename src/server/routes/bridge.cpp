// The bridge routes of the local API: the bridge and Photoshop connection state,
// and forwarding one command to the plug-in with the wait of its type.
#include <cstdio>

#include "app/bridge/bridge_call.h"
#include "app/bridge/contract.h"
#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/log.h"
#include "server/routes/routes.h"
#include "server/server_context.h"

namespace server::routes {
namespace {

using app::AppError;
using app::ErrorCode;
using nlohmann::json;

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

ApiResponse bridge_status(ApiRequest& req) {
  const ServerContext& ctx = req.ctx;
  if (!ctx.bridge) {
    return {200,
            {{"connected", false},
             {"photoshop_connected", false},
             {"workflow", app::bridge::DEFAULT_WORKFLOW},
             {"open_requested_at", 0},
             {"focus_requested_at", 0},
             {"bridge_port", 0},
             {"ws_port", 0},
             {"bridge_ready", false},
             {"bridge_error", ctx.bridge_error.empty() ? "Bridge 未启动" : ctx.bridge_error}}};
  }
  app::bridge::BridgeSnapshot s = ctx.bridge->state().snapshot();
  return {200,
          {{"connected", s.photoshop_connected},
           {"photoshop_connected", s.photoshop_connected},
           {"workflow", s.workflow},
           {"open_requested_at", s.open_requested_at},
           {"focus_requested_at", s.focus_requested_at},
           {"photoshop", s.photoshop_json()},
           {"bridge_port", ctx.bridge->port()},
           {"ws_port", ctx.bridge->ws_port()},
           {"bridge_ready", true},
           {"bridge_error", ctx.bridge_error}}};
}

ApiResponse bridge_command(ApiRequest& req) {
  namespace bridge = app::bridge;
  const json& body = req.body();
  const std::string type = app::text_member(body, "type");
  if (type.empty()) throw AppError(ErrorCode::kInvalidInput, "缺少 type 参数");
  json payload = body.value("payload", json::object());  // a non-object queues as {}
  const int wait = bridge::command_wait_seconds(type);
  bridge::BridgeState* state = req.ctx.bridge ? &req.ctx.bridge->state() : nullptr;

  bridge::CommandRun run;
  try {
    run = bridge::run_bridge_command(state, type, std::move(payload), wait);
  } catch (const std::exception& e) {
    app::log_line("[bridge] cmd=" + type + " -> 500 " + e.what());
    throw AppError(ErrorCode::kInternal, e.what());
  }
  const std::string head = "[bridge] cmd=" + type + " id=" + run.id.substr(0, 8);
  switch (run.outcome) {
    case bridge::CommandOutcome::kOk:
      return {200, {{"result", run.result}}};
    case bridge::CommandOutcome::kNoBridge:
      throw AppError(ErrorCode::kUnavailable, "Bridge 未连接");
    case bridge::CommandOutcome::kVersionMismatch:
      app::log_line("[bridge] cmd=" + type + " -> 409 version mismatch plugin=" +
                    run.registered_version + " bundled=" + run.bundled_version);
      throw AppError(ErrorCode::kConflict,
                     bridge::version_mismatch_text(run.registered_version, run.bundled_version),
                     {{"plugin_version_mismatch", true}});
    case bridge::CommandOutcome::kSilentNoop:
    case bridge::CommandOutcome::kTimeout:
      app::log_line(head + " -> 504 timeout after " + std::to_string(wait) + "s");
      if (run.outcome == bridge::CommandOutcome::kSilentNoop) {
        app::log_line(head + " silent-noop after ack for " + one_decimal(run.silence_seconds) +
                      "s");
        throw AppError(ErrorCode::kUpstream,
                       "插件收到了命令但没有返回结果（静默失败）。请在 PS 插件面板关掉再重新打开；"
                       "仍不行请重启 Photoshop",
                       {{"silent_noop", true}});
      }
      throw AppError(ErrorCode::kTimeout, "Photoshop 连接等待超时，请确认插件面板已打开");
    case bridge::CommandOutcome::kFailed: {
      const std::string error = bridge::result_error_text(run.result);
      const json details = bridge::result_details(run.result);
      app::log_line(head + " -> 502 error=" + error + " details=" + app::dump_json(details));
      throw AppError(ErrorCode::kUpstream, error, {{"details", details}});
    }
    case bridge::CommandOutcome::kStopped:  // this route never stops a wait
      break;
  }
  throw AppError(ErrorCode::kInternal, "unexpected bridge outcome");
}

}  // namespace server::routes
