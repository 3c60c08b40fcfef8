// The batch-edit routes that write: the preview of one task and the execution of a
// batch into an output folder. The work runs on the request's thread; its progress lines
// come back with the answer, each cut to 200 characters.
#include <filesystem>

#include "app/batch_edit/text_edit.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "server/routes/output_folder.h"
#include "server/routes/progress_log.h"
#include "server/routes/routes.h"

namespace server::routes {
namespace {
// The files and fonts a task names must be absolute: a relative one would be read from,
// and written beside, the server's working folder.
void check_task_paths(const nlohmann::json& tasks) {
  for (const auto& task : tasks) {
    if (!task.is_object()) continue;
    for (const char* key : {"file", "font_path"}) {
      const std::string path = app::trim(app::string_member(task, key));
      if (!path.empty()) app::absolute_user_path(path);
    }
    if (auto to = task.find("applies_to"); to != task.end() && to->is_array())
      for (const auto& other : *to)
        if (other.is_string() && !app::trim(other.get<std::string>()).empty())
          app::absolute_user_path(app::trim(other.get<std::string>()));
  }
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
  check_task_paths(*tasks);
  const std::filesystem::path dir = requested_output_dir(body);
  nlohmann::json list = *tasks;
  if (auto pick = body.find("font_pick"); pick != body.end() && pick->is_object() && !pick->empty())
    app::batch_edit::apply_font_pick_all(list, *pick);
  ProgressLines log;
  nlohmann::json result = app::batch_edit::apply_tasks(list, log.sink(), dir);
  result["progress"] = log.lines();
  return {200, std::move(result)};
}

}  // namespace server::routes
