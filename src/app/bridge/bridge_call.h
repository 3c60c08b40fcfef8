// Photoshop commands from inside the back end: queue a command on the in-process
// BridgeState and block the calling thread until the plug-in's result arrives,
// telling a plug-in failure, a plain time-out and a silent failure (acknowledged,
// never answered) apart. Also the wait times of the command route and the plug-in
// version test.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/bridge/bridge_state.h"
#include "app/common/error.h"

namespace app::bridge {

// A command that timed out after an acknowledgement at least this old was received
// by the plug-in and never answered.
inline constexpr double SILENCE_THRESHOLD_SECONDS = 10.0;

// Seconds the command route waits for a result of this command type.
int command_wait_seconds(std::string_view command_type);

// Where the version of the plug-in shipped with the back end comes from (plug-in
// installation sets it); empty or unset reads as "" and the version test passes.
void set_bundled_plugin_version_source(std::function<std::string()> source);
std::string bundled_plugin_version();

enum class CommandOutcome {
  kOk,               // `result` holds a result that is not a failure
  kNoBridge,         // no bridge in this process
  kVersionMismatch,  // registered and shipped plug-in versions differ
  kFailed,           // `result` has "ok": false
  kSilentNoop,       // time-out after an acknowledgement >= SILENCE_THRESHOLD_SECONDS old
  kTimeout,          // any other time-out
  kStopped,          // the caller's stop flag ended the wait; the command may still run
};

struct CommandRun {
  CommandOutcome outcome = CommandOutcome::kOk;
  std::string id;  // empty when nothing was queued
  nlohmann::json result;
  std::string registered_version;  // for kVersionMismatch
  std::string bundled_version;
  double silence_seconds = 0;  // for kSilentNoop
};

// Version test, queue and wait; logs only "[bridge] wait_started cmd={type} id={8 hex}
// timeout={s}s photoshop_connected={true|false}" when the wait begins. `state` null: no bridge.
// Throws only on unexpected failures.
// `stop` (when given) ends the wait early (kStopped).
CommandRun run_bridge_command(BridgeState* state, const std::string& command_type,
                              nlohmann::json payload, double wait_seconds,
                              const std::atomic<bool>* stop = nullptr);

// The version-mismatch text shared by the command route and bridge_call.
std::string version_mismatch_text(const std::string& registered, const std::string& bundled);

// The caller stopped waiting for a command's result; whether Photoshop ran it is unknown.
class BridgeWaitStopped : public AppError {
 public:
  BridgeWaitStopped() : AppError(ErrorCode::kConflict, WAIT_STOPPED_TEXT) {}
  static constexpr const char* WAIT_STOPPED_TEXT =
      "已停止等待 Photoshop：这条命令是否执行完未能确认";
};

// Runs one command and returns its result object. Throws AppError with the user's
// text: "Bridge 未连接" (kUnavailable), a version mismatch (kConflict), a silent
// failure or the plug-in's error (kUpstream), "Photoshop 连接等待超时（{timeout}s）…"
// (kTimeout). Texts holding "静默失败" or "超时" mean contact was lost. When `stop` turns
// true during the wait: BridgeWaitStopped.
nlohmann::json bridge_call(BridgeState* state, std::string_view cmd_type, nlohmann::json payload,
                           int timeout_seconds = 30, const std::atomic<bool>* stop = nullptr);

// Saves an open document as a PSD at `file_path`: the plug-in saves into its own
// folder and this copies the file to `file_path` (creating missing folders,
// replacing a file there). Returns {"ok": true, "file_path", "format"}. Fails as
// bridge_call does, and with "插件没有返回保存文件的路径" or "插件保存的文件不存在：{path}".
nlohmann::json bridge_save_psd(BridgeState* state, const std::string& file_path,
                               const nlohmann::json& document_id, int timeout_seconds = 180,
                               const std::atomic<bool>* stop = nullptr);

}  // namespace app::bridge
