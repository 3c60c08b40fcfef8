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
      {"POST", "/api/batch-edit/scan", routes::batch_edit_scan},
      {"POST", "/api/batch-edit/reanalyze", routes::batch_edit_reanalyze},
      {"POST", "/api/batch-edit/instruction", routes::batch_edit_instruction},
      {"POST", "/api/batch-edit/preview", routes::batch_edit_preview},
      {"POST", "/api/batch-edit/apply", routes::batch_edit_apply},
  };
  return table;
}

}  // namespace server
