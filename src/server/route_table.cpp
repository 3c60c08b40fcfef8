// The route table of the local API: one row per (method, path). A route that is
// not built yet is simply absent and answers 404.
#include "server/api_frame.h"
#include "server/routes/routes.h"

namespace server {

const std::vector<Route>& route_table() {
  static const std::vector<Route> table = {
      {"GET", "/api/health", routes::health},
      {"GET", "/api/bridge/status", routes::bridge_status},
      {"POST", "/api/bridge/command", routes::bridge_command},
      {"POST", "/api/generate", routes::generate},
      {"POST", "/api/generate/cancel", routes::generate_cancel},
      {"GET", "/api/generate/status", routes::generate_status},
      {"POST", "/api/generate/retry", routes::generate_retry},
      {"GET", "/api/generate/progress", routes::generate_progress},
      {"GET", "/api/auth/session", routes::auth_session},
      {"POST", "/api/auth/login", routes::auth_login},
      {"POST", "/api/auth/register", routes::auth_register},
      {"POST", "/api/auth/register-code", routes::auth_register_code},
      {"POST", "/api/auth/reset-code", routes::auth_reset_code},
      {"POST", "/api/auth/reset-confirm", routes::auth_reset_confirm},
      {"POST", "/api/auth/logout", routes::auth_logout},
      {"GET", "/api/account/profile", routes::account_profile},
      {"POST", "/api/feedback", routes::feedback},
      {"GET", "/api/updates/check", routes::updates_check},
      {"POST", "/api/settings/output-dir", routes::settings_output_dir},
      {"GET", "/api/cache/stats", routes::cache_stats},
      {"POST", "/api/cache/clear", routes::cache_clear},
      {"POST", "/api/cache/open-dir", routes::cache_open_dir},
      {"GET", "/api/batch-edit/fonts", routes::batch_edit_fonts},
      {"GET", "/api/batch-edit/font-list", routes::batch_edit_font_list},
      {"GET", "/api/page/styles", routes::page_styles},
      {"POST", "/api/page/styles/save", routes::page_styles_save},
      {"POST", "/api/page/styles/use", routes::page_styles_use},
      {"POST", "/api/page/styles/delete", routes::page_styles_delete},
      {"GET", "/api/page/projects", routes::page_projects},
      {"POST", "/api/page/projects/save", routes::page_projects_save},
      {"GET", "/api/page/projects/load", routes::page_projects_load},
      {"POST", "/api/page/projects/delete", routes::page_projects_delete},
      {"POST", "/api/psd-template/import", routes::psd_template_import},
      {"GET", "/api/psd-template/list", routes::psd_template_list},
      {"GET", "/api/psd-template/get", routes::psd_template_get},
      {"POST", "/api/psd-template/delete", routes::psd_template_delete},
      {"POST", "/api/psd-template/layer-tree", routes::psd_template_layer_tree},
      {"POST", "/api/psd-template/save-config", routes::psd_template_save_config},
      {"GET", "/api/psd-template/get-config", routes::psd_template_get_config},
      {"POST", "/api/psd-template/validate-excel", routes::psd_template_validate_excel},
      {"POST", "/api/psd-template/excel-headers", routes::psd_template_excel_headers},
      {"GET", "/api/psd-template/font-search", routes::psd_template_font_search},
      {"POST", "/api/psd-batch/start", routes::psd_batch_start},
      {"GET", "/api/psd-batch/status", routes::psd_batch_status},
      {"POST", "/api/psd-batch/cancel", routes::psd_batch_cancel},
      {"GET", "/api/psd-batch/open-output", routes::psd_batch_open_output},
  };
  return table;
}

}  // namespace server
