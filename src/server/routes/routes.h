// Route handlers, one file per area under routes/.
#pragma once

#include "server/api_frame.h"

namespace server::routes {

// health.cpp
ApiResponse health(ApiRequest& req);

// bridge.cpp
ApiResponse bridge_status(ApiRequest& req);
ApiResponse bridge_command(ApiRequest& req);

// generate.cpp
ApiResponse generate(ApiRequest& req);
ApiResponse generate_cancel(ApiRequest& req);
ApiResponse generate_status(ApiRequest& req);
ApiResponse generate_retry(ApiRequest& req);
ApiResponse generate_progress(ApiRequest& req);

// settings.cpp
ApiResponse cache_stats(ApiRequest& req);
ApiResponse cache_clear(ApiRequest& req);
ApiResponse cache_open_dir(ApiRequest& req);
ApiResponse settings_output_dir(ApiRequest& req);
ApiResponse updates_check(ApiRequest& req);

// account.cpp
ApiResponse auth_session(ApiRequest& req);
ApiResponse auth_login(ApiRequest& req);
ApiResponse auth_register(ApiRequest& req);
ApiResponse auth_register_code(ApiRequest& req);
ApiResponse auth_reset_code(ApiRequest& req);
ApiResponse auth_reset_confirm(ApiRequest& req);
ApiResponse auth_logout(ApiRequest& req);
ApiResponse account_profile(ApiRequest& req);
ApiResponse feedback(ApiRequest& req);
// batch_edit.cpp
ApiResponse batch_edit_fonts(ApiRequest& req);
ApiResponse batch_edit_font_list(ApiRequest& req);
ApiResponse batch_edit_scan(ApiRequest& req);
ApiResponse batch_edit_reanalyze(ApiRequest& req);
ApiResponse batch_edit_instruction(ApiRequest& req);
// batch_edit_apply.cpp
ApiResponse batch_edit_preview(ApiRequest& req);
ApiResponse batch_edit_apply(ApiRequest& req);

}  // namespace server::routes
