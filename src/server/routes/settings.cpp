// The settings-page routes: cache sizes, clearing and showing cache folders, and the
// output folder.
#include <system_error>

#include "app/account/account.h"
#include "app/cache/cache.h"
#include "app/common/app_data.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/layer_split/layer_split.h"
#include "app/platform/paths.h"
#include "server/routes/routes.h"
#include "server/server_context.h"

namespace server::routes {
namespace {

using app::AppError;
using app::ErrorCode;
using nlohmann::json;

// The categories as the settings stand now (the output folder may have changed).
std::vector<app::cache::CacheCategory> current_categories(const ServerContext& ctx) {
  const AppState& state = *ctx.app_state;
  return app::cache::cache_categories(
      {app::expand_home(app::platform::path_to_utf8(state.settings().output_dir)),
       state.config_dir(), app::cache::plugin_storage_bases(),
       app::layer_split::layer_reference_dir()});
}

}  // namespace

ApiResponse cache_stats(ApiRequest& req) {
  return {200, app::cache::cache_stats(current_categories(req.ctx), app::home_dir())};
}

ApiResponse cache_clear(ApiRequest& req) {
  const json& body = req.body();
  const auto categories = current_categories(req.ctx);
  app::cache::Usage cleared = app::cache::clear_cache(categories, body.value("categories", json()));
  json answer = app::cache::cache_stats(categories, app::home_dir());
  answer["cleared_bytes"] = cleared.bytes;
  answer["cleared_files"] = cleared.count;
  return {200, std::move(answer)};
}

ApiResponse cache_open_dir(ApiRequest& req) {
  const json& body = req.body();
  const std::string path = app::trim(app::string_member(body, "path"));
  if (!app::cache::is_category_folder(current_categories(req.ctx), path))
    throw AppError(ErrorCode::kInvalidInput, "目录不在缓存列表中");
  try {
    app::open_in_explorer(app::platform::path_from_utf8(path));
  } catch (const std::system_error& e) {
    throw AppError(ErrorCode::kInternal, e.what());
  }
  return {200, {{"ok", true}}};
}

ApiResponse settings_output_dir(ApiRequest& req) {
  const json& body = req.body();
  const std::filesystem::path dir =
      app::cache::prepare_output_dir(app::string_member(body, "path"));
  req.ctx.app_state->update([&](Settings& s) { s.output_dir = dir; });
  return {200, {{"output_dir", app::platform::path_to_utf8(dir)}}};
}

ApiResponse updates_check(ApiRequest&) {
  try {
    return {200, app::account::check_for_update()};
  } catch (const app::account::ApiError& e) {
    throw AppError(ErrorCode::kInternal, e.what(), json::object(), e.trace_detail());
  }
}

}  // namespace server::routes
