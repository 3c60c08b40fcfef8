// The batch-edit routes that write: the preview of one task and the execution of a
// batch into an output folder. The work runs on the request's thread; its progress lines
// come back with the answer, each cut to 200 characters.
#include <filesystem>

#include "app/batch_edit/text_edit.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/text.h"
#include "server/routes/progress_log.h"
#include "server/routes/routes.h"

namespace server::routes {
namespace {

// The front end's folder: trimmed, "~" expanded, made absolute and created; empty for
// the default folder. Throws AppError 400 "输出目录不可用：{error}".
std::filesystem::path prepared_output_dir(const nlohmann::json& body) {
  auto it = body.find("output_dir");
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string())
    throw app::AppError(app::ErrorCode::kInvalidInput, "输出目录不可用：不是文字路径");
  const std::string text = app::trim(it->get<std::string>());
  if (text.empty()) return {};
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(app::expand_home(text), ec);
  if (!ec) std::filesystem::create_directories(dir, ec);
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw app::AppError(app::ErrorCode::kInvalidInput, "输出目录不可用：" + ec.message());
  return dir;
}

}  // namespace

ApiResponse batch_edit_preview(ApiRequest& req) {
  const nlohmann::json& body = req.body();
  auto task = body.find("task");
  if (task == body.end() || !task->is_object())
    throw app::AppError(app::ErrorCode::kInvalidInput, "缺少任务");
  const auto png = app::batch_edit::preview_task(*task);
  if (!png) return {200, {{"preview", ""}, {"note", "预览失败：未定位到文字"}}};
  return {200, {{"preview", *png}}};
}

ApiResponse batch_edit_apply(ApiRequest& req) {
  const nlohmann::json& body = req.body();
  auto tasks = body.find("tasks");
  if (tasks == body.end() || !tasks->is_array() || tasks->empty())
    throw app::AppError(app::ErrorCode::kInvalidInput, "没有要执行的任务");
  const std::filesystem::path dir = prepared_output_dir(body);
  nlohmann::json list = *tasks;
  if (auto pick = body.find("font_pick"); pick != body.end() && pick->is_object() && !pick->empty())
    app::batch_edit::apply_font_pick_all(list, *pick);
  ProgressLines log;
  nlohmann::json result = app::batch_edit::apply_tasks(list, log.sink(), dir);
  result["progress"] = log.lines();
  return {200, std::move(result)};
}

}  // namespace server::routes
