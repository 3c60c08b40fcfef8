// The generation routes of the local API: start a generation job (or hand the body to
// the workflow that runs inside the request), cancel, retry, status and progress.
#include <mutex>

#include "app/batch_cutout/batch_cutout.h"
#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/log.h"
#include "app/generation/jobs.h"
#include "app/generation/pipeline.h"
#include "app/inpaint/inpaint.h"
#include "app/pages/page_section.h"
#include "app/script_agent/script_library.h"
#include "server/routes/routes.h"
#include "server/server_context.h"

namespace server::routes {
namespace {

using app::AppError;
using app::ErrorCode;
using nlohmann::json;

constexpr const char* kUnknownJobText = "任务不存在、后端已重启或任务已过期，请重新生成";
constexpr const char* kUnknownRetryText = "原任务不存在、后端已重启或任务已过期，请重新生成";
constexpr const char* kRetryRunningText = "原任务仍在生成中，请继续等待或先停止，避免重复扣费";
constexpr const char* kRetryUncertainText =
    "上次请求结果未确认，上游可能已扣费。确认调用记录后如需重试，请勾选「可能再次扣费」";

// The steps of the workflows that other areas own: page sections, outpaint, inpaint.
app::generation::WorkflowSteps workflow_steps() {
  app::generation::WorkflowSteps steps;
  app::pages::register_workflow_steps(steps);
  app::inpaint::register_workflow_steps(steps);
  return steps;
}

app::generation::GenerationJobs& jobs(ServerContext& ctx) {
  std::call_once(ctx.generation_jobs_once, [&ctx] {
    ctx.generation_jobs = std::make_unique<app::generation::GenerationJobs>(
        [&ctx, steps = workflow_steps()](const json& body, long long route_offset,
                                         app::generation::ProgressSink& sink) {
          const Settings settings = ctx.app_state->settings();
          app::generation::PipelineContext context;
          context.session_token = settings.session_token;
          context.device_id = settings.device_id;
          context.output_dir = settings.output_dir;
          context.app_data_dir = ctx.app_state->config_dir();
          context.steps = steps;
          return app::generation::_process_remote_generation(body, route_offset, context, &sink);
        });
  });
  return *ctx.generation_jobs;
}

// A task id as text, whatever JSON type it came as.
std::string task_id_of(const json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Workflows that run inside the request in their own areas; each answers an honest
// refusal until its area is built.
ApiResponse batch_cutout_hand_off(ApiRequest& req) {
  return {200, app::batch_cutout::batch_cutout(req.body())};
}
// The layer split answers 400 for a validation error and 502 for every other failure, a
// time-out or a local failure after the gateway answered included.
ApiResponse layer_split_hand_off(ApiRequest& req) {
  try {
    return layer_split_job(req);
  } catch (const AppError& e) {
    if (e.code() == ErrorCode::kInvalidInput || e.code() == ErrorCode::kUpstream) throw;
    throw AppError(ErrorCode::kUpstream, e.user_text(), e.extra(), e.detail());
  } catch (const std::exception& e) {
    app::log_error(std::string("Layer split failed: ") + e.what());
    throw AppError(ErrorCode::kUpstream, e.what());
  }
}
// "Saved" is only answered for a script that was saved: the body's name and code go to the
// script library under the rules of /api/script/save.
ApiResponse script_editor_hand_off(ApiRequest& req) {
  const json& body = req.body();
  json saved = app::script_agent::save_script(
      app::script_agent::scripts_dir(req.ctx.app_state->config_dir()),
      app::string_member(body, "name"), app::string_member(body, "code"));
  return {200,
          {{"status", "saved"},
           {"message", "脚本已保存"},
           {"name", saved["name"]},
           {"path", saved["path"]}}};
}

}  // namespace

ApiResponse generate(ApiRequest& req) {
  const json& body = req.body();
  const json workflow_value = body.value("workflow", json("gpt-image"));
  const std::string workflow = workflow_value.is_string() ? workflow_value.get<std::string>() : "";
  if (workflow == "batch-cutout") return batch_cutout_hand_off(req);
  if (workflow == "image-layer-split") return layer_split_hand_off(req);
  if (workflow == "script-editor") return script_editor_hand_off(req);
  // Every other workflow is a job; the pipeline refuses unknown ones.
  return {200, {{"task_id", jobs(req.ctx).start(body, 0)}, {"status", "running"}}};
}

ApiResponse generate_cancel(ApiRequest& req) {
  const std::string id = task_id_of(req.body().value("task_id", json()));
  jobs(req.ctx).cancel(id);
  return {200, {{"status", "cancelled"}, {"task_id", id}}};
}

ApiResponse generate_status(ApiRequest& req) {
  auto snapshot = jobs(req.ctx).snapshot(req.param("task_id"));
  if (!snapshot) throw AppError(ErrorCode::kNotFound, kUnknownJobText);
  return {200, std::move(*snapshot)};
}

ApiResponse generate_retry(ApiRequest& req) {
  const json& body = req.body();
  const std::string id = task_id_of(body.value("task_id", json()));
  const bool acknowledged = body.value("acknowledge_uncertain", json(false)) == json(true);
  using Refusal = app::generation::GenerationJobs::RetryRefusal;
  auto result = jobs(req.ctx).retry(id, acknowledged);
  switch (result.refusal) {
    case Refusal::kUnknown:
      throw AppError(ErrorCode::kNotFound, kUnknownRetryText);
    case Refusal::kRunning:
      throw AppError(ErrorCode::kConflict, kRetryRunningText);
    case Refusal::kUncertain:
      throw AppError(ErrorCode::kConflict, kRetryUncertainText, {{"outcome", "uncertain"}});
    case Refusal::kNone:
      break;
  }
  return {200, {{"task_id", result.task_id}, {"status", "running"}}};
}

ApiResponse generate_progress(ApiRequest&) {
  return {200, app::generation::GenerationJobs::idle_progress()};
}

}  // namespace server::routes
