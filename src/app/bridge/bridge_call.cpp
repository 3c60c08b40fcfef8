#include "app/bridge/bridge_call.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/bridge/contract.h"
#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/log.h"
#include "app/common/text.h"
#include "app/platform/paths.h"

namespace app::bridge {
namespace {

std::mutex version_source_mutex;
std::function<std::string()> version_source;

// "30" for whole seconds, else one decimal ("0.5").
std::string format_seconds(double seconds) {
  char buf[32];
  if (seconds == static_cast<double>(static_cast<long long>(seconds)))
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(seconds));
  else
    std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

}  // namespace

int command_wait_seconds(std::string_view type) {
  if (type == cmd::kImportLayerStack || type == cmd::kOpenPsd || type == cmd::kReplaceSmartObject)
    return 120;
  if (type == cmd::kSavePsdAs) return 180;
  if (type == cmd::kCloseDocument) return 15;
  if (type == cmd::kExportActiveLayer || type == cmd::kExportDocumentCanvas ||
      type == cmd::kImportResults)
    return 60;
  return 30;
}

void set_bundled_plugin_version_source(std::function<std::string()> source) {
  std::lock_guard lock(version_source_mutex);
  version_source = std::move(source);
}

std::string bundled_plugin_version() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(version_source_mutex);
    source = version_source;
  }
  if (!source) return {};
  try {
    return trim(source());
  } catch (...) {
    return {};  // an unreadable manifest counts as no shipped version
  }
}

std::string version_mismatch_text(const std::string& registered, const std::string& bundled) {
  return "PS 里的插件是 " + registered + "，工作台自带 " + bundled +
         "。请重启 Photoshop 让插件自动更新后重试";
}

CommandRun run_bridge_command(BridgeState* state, const std::string& command_type,
                              nlohmann::json payload, double wait_seconds,
                              const std::atomic<bool>* stop) {
  CommandRun run;
  if (state == nullptr) {
    run.outcome = CommandOutcome::kNoBridge;
    return run;
  }
  BridgeSnapshot snap = state->snapshot();
  const std::string registered = snap.photoshop ? trim(snap.photoshop->plugin_version) : "";
  const std::string bundled = bundled_plugin_version();
  if (!registered.empty() && !bundled.empty() && registered != bundled) {
    run.outcome = CommandOutcome::kVersionMismatch;
    run.registered_version = registered;
    run.bundled_version = bundled;
    return run;
  }
  run.id = state->enqueue_command(command_type, std::move(payload));
  // A wait can last minutes: one line tells it from a hang.
  log_line("[bridge] wait_started cmd=" + command_type + " id=" + run.id.substr(0, 8) +
           " timeout=" + format_seconds(wait_seconds) +
           "s photoshop_connected=" + (snap.photoshop_connected ? "true" : "false"));
  auto result = state->wait_for_result(run.id, wait_seconds, stop);
  if (!result && stop && stop->load()) {
    run.outcome = CommandOutcome::kStopped;
    return run;
  }
  if (!result) {
    run.silence_seconds = state->command_silence_seconds(run.id);
    run.outcome = run.silence_seconds >= SILENCE_THRESHOLD_SECONDS ? CommandOutcome::kSilentNoop
                                                                   : CommandOutcome::kTimeout;
    return run;
  }
  run.result = std::move(*result);
  run.outcome = result_is_failure(run.result) ? CommandOutcome::kFailed : CommandOutcome::kOk;
  return run;
}

nlohmann::json bridge_call(BridgeState* state, std::string_view cmd_type, nlohmann::json payload,
                           int timeout_seconds, const std::atomic<bool>* stop) {
  CommandRun run =
      run_bridge_command(state, std::string(cmd_type), std::move(payload), timeout_seconds, stop);
  switch (run.outcome) {
    case CommandOutcome::kOk:
      return std::move(run.result);
    case CommandOutcome::kNoBridge:
      throw AppError(ErrorCode::kUnavailable, "Bridge 未连接");
    case CommandOutcome::kVersionMismatch:
      throw AppError(ErrorCode::kConflict,
                     version_mismatch_text(run.registered_version, run.bundled_version));
    case CommandOutcome::kSilentNoop:
      throw AppError(ErrorCode::kUpstream,
                     "插件收到了命令但没有返回结果（静默失败），请重启 Photoshop 插件面板");
    case CommandOutcome::kTimeout:
      throw AppError(ErrorCode::kTimeout, "Photoshop 连接等待超时（" +
                                              std::to_string(timeout_seconds) +
                                              "s），请确认插件面板已打开");
    case CommandOutcome::kFailed:
      throw AppError(ErrorCode::kUpstream, result_error_text(run.result),
                     {{"details", result_details(run.result)}});
    case CommandOutcome::kStopped:
      throw BridgeWaitStopped();
  }
  throw AppError(ErrorCode::kInternal, "unexpected bridge outcome");
}

nlohmann::json bridge_save_psd(BridgeState* state, const std::string& file_path,
                               const nlohmann::json& document_id, int timeout_seconds,
                               const std::atomic<bool>* stop) {
  nlohmann::json result = bridge_call(
      state, cmd::kSavePsdAs, {{field::kDocumentId, document_id}, {field::kFilePath, file_path}},
      timeout_seconds, stop);
  const std::string plugin_path = trim(text_member(result, field::kPluginPath));
  if (plugin_path.empty()) throw AppError(ErrorCode::kUpstream, "插件没有返回保存文件的路径");
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path saved = platform::path_from_utf8(plugin_path);
  if (!fs::is_regular_file(saved, ec))
    throw AppError(ErrorCode::kUpstream, "插件保存的文件不存在：" + plugin_path);
  const fs::path target = platform::path_from_utf8(file_path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  fs::copy_file(saved, target, fs::copy_options::overwrite_existing, ec);

  if (ec)
    throw AppError(ErrorCode::kInternal, "复制 PSD 失败：" + ec.message(), {},
                   plugin_path + " -> " + file_path);
  return {{"ok", true}, {"file_path", file_path}, {"format", json_member(result, field::kFormat)}};
}

}  // namespace app::bridge
