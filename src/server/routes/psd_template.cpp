// The PSD template routes: the template store, bindings, the layer tree read through
// Photoshop, spreadsheet headers; and the template batch routes (start, status,
// cancel, open the output folder).
#include <cstdlib>
#include <mutex>

#include "app/bridge/contract.h"
#include "app/common/app_data.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/font_match/font_match.h"
#include "app/platform/paths.h"
#include "app/psd_template/batch_runner.h"
#include "app/psd_template/layer_tree.h"
#include "app/psd_template/template_store.h"
#include "app/xlsx_reader/xlsx_reader.h"
#include "server/routes/routes.h"
#include "server/server_context.h"

namespace server::routes {
namespace {

using app::AppError;
using app::ErrorCode;
using nlohmann::json;
namespace tpl = app::psd_template;

// The application-data directory as resolved at start-up; the working directory
// when that failed.
std::filesystem::path data_dir(const ServerContext& ctx) {
  return ctx.app_state ? ctx.app_state->config_dir() : std::filesystem::path(".");
}

app::bridge::BridgeState* bridge_state(ServerContext& ctx) {
  return ctx.bridge ? &ctx.bridge->state() : nullptr;
}

std::string body_text(ApiRequest& req, const char* key) {
  return app::trim(app::text_member(req.body(), key));
}

// Test runs shorten every wait of a batch: ZELVOR_PSD_BATCH_TIME_SCALE (test-only, a
// number above 0 and at most 1) multiplies them.
tpl::BatchTimings batch_timings() {
  tpl::BatchTimings timings;
  const char* scale = std::getenv("ZELVOR_PSD_BATCH_TIME_SCALE");
  if (scale && *scale) {
    char* end = nullptr;
    const double s = std::strtod(scale, &end);
    if (end && *end == '\0' && s > 0 && s <= 1) return timings.scaled(s);
  }
  return timings;
}

tpl::BatchRunner& batch_runner(ServerContext& ctx) {
  std::call_once(ctx.psd_batch_runner_once, [&] {
    ctx.psd_batch_runner =
        std::make_unique<tpl::BatchRunner>(data_dir(ctx), bridge_state(ctx), batch_timings());
  });
  return *ctx.psd_batch_runner;
}

// The id test answers 500 on these routes, through the frame.
void check_id_or_500(const std::string& id) {
  try {
    tpl::check_template_id(id);
  } catch (const AppError& e) {
    throw AppError(ErrorCode::kInternal, e.user_text());
  }
}

}  // namespace

ApiResponse psd_template_import(ApiRequest& req) {
  const std::string source = body_text(req, "source_path");
  if (source.empty()) throw AppError(ErrorCode::kInvalidInput, "缺少 source_path");
  app::absolute_user_path(source);
  const std::string name = app::text_member(req.body(), "name");
  tpl::TemplateStore store(data_dir(req.ctx));
  return {200, {{"ok", true}, {"template", store.create_template(source, name)}}};
}

ApiResponse psd_template_list(ApiRequest& req) {
  tpl::TemplateStore store(data_dir(req.ctx));
  return {200, {{"ok", true}, {"templates", store.list_templates()}}};
}

ApiResponse psd_template_get(ApiRequest& req) {
  const std::string id = req.param("id");
  tpl::TemplateStore store(data_dir(req.ctx));
  json record;
  try {
    record = store.get_template(id);
  } catch (const AppError& e) {
    throw AppError(ErrorCode::kNotFound, e.user_text());
  }
  record["source_path"] = app::platform::path_to_utf8(store.template_source_path(id));
  return {200, {{"ok", true}, {"template", record}}};
}

ApiResponse psd_template_delete(ApiRequest& req) {
  const std::string id = body_text(req, "id");
  if (id.empty()) throw AppError(ErrorCode::kInvalidInput, "缺少 id");
  check_id_or_500(id);
  tpl::TemplateStore(data_dir(req.ctx)).delete_template(id);
  return {200, {{"ok", true}}};
}

ApiResponse psd_template_layer_tree(ApiRequest& req) {
  const std::string id = body_text(req, "template_id");
  tpl::TemplateStore store(data_dir(req.ctx));
  try {
    store.get_template(id);
  } catch (const AppError& e) {
    throw AppError(ErrorCode::kNotFound, e.user_text());
  }
  try {
    return {200, tpl::read_layer_tree(store, bridge_state(req.ctx), id, req.ctx.layer_tree_memory)};
  } catch (const AppError& e) {
    throw AppError(ErrorCode::kUpstream, e.user_text());
  }
}

ApiResponse psd_template_save_config(ApiRequest& req) {
  const json& body = req.body();
  tpl::TemplateStore store(data_dir(req.ctx));
  try {
    json config =
        tpl::save_bindings(store, body_text(req, "template_id"), body.value("variables", json()),
                           body.value("field_definitions", json()), req.ctx.layer_tree_memory);
    return {200, {{"ok", true}, {"config", config}}};
  } catch (const AppError& e) {
    throw AppError(ErrorCode::kInvalidInput, e.user_text());
  }
}

ApiResponse psd_template_get_config(ApiRequest& req) {
  const std::string id = req.param("id");
  if (id.empty()) throw AppError(ErrorCode::kInvalidInput, "缺少 id");
  check_id_or_500(id);
  return {200,
          {{"ok", true}, {"config", tpl::TemplateStore(data_dir(req.ctx)).load_slot_config(id)}}};
}

ApiResponse psd_template_validate_excel(ApiRequest& req) {
  const std::string id = body_text(req, "template_id");
  const std::string excel = body_text(req, "excel_path");
  if (id.empty() || excel.empty())
    throw AppError(ErrorCode::kInvalidInput, "缺少 template_id 或 excel_path");
  json check;
  try {
    check = tpl::TemplateStore(data_dir(req.ctx)).validate_excel_headers(id, excel);
  } catch (const AppError& e) {
    throw AppError(ErrorCode::kInvalidInput, e.user_text());
  }
  check["ok"] = true;
  return {200, check};
}

ApiResponse psd_template_excel_headers(ApiRequest& req) {
  const std::string excel = body_text(req, "excel_path");
  if (excel.empty()) throw AppError(ErrorCode::kInvalidInput, "缺少 excel_path");
  const json book = app::xlsx::read_workbook(app::platform::path_from_utf8(excel));

  // A sheet read only in part says so: its row count is then a lower bound.
  return {200,
          {{"ok", true},
           {"headers", book["headers"]},
           {"row_count", book["row_count"]},
           {"truncated", book.value("truncated", false)}}};
}

ApiResponse psd_template_font_search(ApiRequest& req) {
  if (req.param("name").empty()) throw AppError(ErrorCode::kInvalidInput, "缺少 name 参数");
  // A hint for the template editor only: the installed face whose family fits the name.
  const auto match = app::font_match::find_font_by_name(req.param("name"));
  return {200, {{"ok", true}, {"match", match ? to_json(*match) : nlohmann::json(nullptr)}}};
}

ApiResponse psd_batch_start(ApiRequest& req) {
  app::psd_template::BatchStart start{body_text(req, "template_id"), body_text(req, "excel_path"),
                                      body_text(req, "output_dir"),
                                      body_text(req, "resume_job_id")};
  return {200, batch_runner(req.ctx).start(start)};
}

ApiResponse psd_batch_status(ApiRequest& req) {
  return {200, batch_runner(req.ctx).status(req.param("job_id"))};
}

ApiResponse psd_batch_cancel(ApiRequest& req) {
  batch_runner(req.ctx).cancel(body_text(req, "job_id"));
  return {200, {{"ok", true}}};
}

ApiResponse psd_batch_open_output(ApiRequest& req) {
  const auto dir = batch_runner(req.ctx).output_dir(req.param("job_id"));
  try {
    app::open_in_explorer(dir);
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::kInternal, e.what());
  }
  return {200, {{"ok", true}}};
}

}  // namespace server::routes
