// The batch-edit routes of the local API: the font library status, the list of
// installed faces for the font picker, the scan, the re-measuring of one task and the
// edits from one sentence. The work runs on the request's thread; its progress lines
// come back with the answer.
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "app/batch_edit/batch_edit.h"
#include "app/batch_edit/instruction_edit.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/font_match/font_match.h"
#include "server/routes/output_folder.h"
#include "server/routes/progress_log.h"
#include "server/routes/routes.h"

namespace server::routes {
namespace {

bool refresh_asked(const ApiRequest& req) {
  const std::string v = req.param("refresh");
  return v == "1" || v == "true";
}

std::vector<std::string> files_of(const nlohmann::json& body) {
  std::vector<std::string> files;
  auto it = body.find("files");
  if (it != body.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_string()) continue;
      std::string path = app::trim(f.get<std::string>());
      if (path.empty()) continue;
      app::absolute_user_path(path);  // a relative one would be read from the working folder
      files.push_back(std::move(path));
    }
  }
  if (files.empty()) throw app::AppError(app::ErrorCode::kInvalidInput, "没有图片");
  return files;
}

std::optional<std::string> model_of(const nlohmann::json& body) {
  auto it = body.find("model");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  std::string m = app::trim(it->get<std::string>());
  if (m.empty()) return std::nullopt;
  return m;
}

// Runs the work of a route: whatever it raises is a failure of the work (500 with its
// text), even a classified error from deep inside it.
template <typename Work>
auto run_work(Work&& work) {
  try {
    return work();
  } catch (const app::AppError& e) {
    throw std::runtime_error(e.user_text());
  }
}

}  // namespace

ApiResponse batch_edit_instruction(ApiRequest& req) {
  const nlohmann::json& body = req.body();
  const std::vector<std::string> files = files_of(body);
  const std::string instruction = app::trim(app::string_member(body, "instruction"));
  if (instruction.empty()) throw app::AppError(app::ErrorCode::kInvalidInput, "请先说要改什么");
  const bool grouped = app::flag_member(body, "grouped", true);
  const std::filesystem::path dir = requested_output_dir(body);
  auto pick = body.find("font_pick");
  const nlohmann::json font_pick =
      pick != body.end() && pick->is_object() ? *pick : nlohmann::json();
  ProgressLines log;
  nlohmann::json result = run_work([&] {
    return app::batch_edit::instruction_edit(files, instruction, model_of(body), grouped,
                                             log.sink(), dir, font_pick);
  });
  result["progress"] = log.lines();
  return {200, std::move(result)};
}

ApiResponse batch_edit_scan(ApiRequest& req) {
  const nlohmann::json& body = req.body();
  const std::vector<std::string> files = files_of(body);
  nlohmann::json regions = nullptr;
  if (auto it = body.find("regions"); it != body.end() && it->is_array() && !it->empty()) {
    regions = *it;
  }
  ProgressLines log;
  nlohmann::json result = run_work([&] {
    return app::batch_edit::scan_images(files, regions, app::flag_member(body, "use_vlm"),
                                        model_of(body), app::flag_member(body, "grouped"),
                                        log.sink());
  });
  result["progress"] = log.lines();
  return {200, std::move(result)};
}

ApiResponse batch_edit_reanalyze(ApiRequest& req) {
  const nlohmann::json& body = req.body();
  auto task = body.find("task");
  auto text = body.find("text");
  const std::string t =
      text != body.end() && text->is_string() ? app::trim(text->get<std::string>()) : std::string();
  if (task == body.end() || !task->is_object() || t.empty()) {
    throw app::AppError(app::ErrorCode::kInvalidInput, "缺少任务或原文");
  }
  ProgressLines log;
  nlohmann::json out =
      run_work([&] { return app::batch_edit::reanalyze_with_text(*task, t, log.sink()); });
  return {200, {{"task", std::move(out)}, {"progress", log.lines()}}};
}

// The font status answers a failure with its text and no stack trace.
ApiResponse batch_edit_fonts(ApiRequest& req) {
  try {
    if (refresh_asked(req)) app::font_match::ensure_registry({}, true);
    return {200, app::font_match::font_status()};
  } catch (const app::AppError& e) {
    return {500, {{"error", e.user_text()}}};
  } catch (const std::exception& e) {
    return {500, {{"error", e.what()}}};
  }
}

ApiResponse batch_edit_font_list(ApiRequest& req) {
  nlohmann::json fonts = nlohmann::json::array();
  for (const auto& f : app::font_match::list_fonts(refresh_asked(req))) fonts.push_back(to_json(f));
  return {200, {{"fonts", std::move(fonts)}}};
}

}  // namespace server::routes
