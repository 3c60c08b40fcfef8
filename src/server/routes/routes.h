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
// psd_template.cpp
ApiResponse psd_template_import(ApiRequest& req);
ApiResponse psd_template_list(ApiRequest& req);
ApiResponse psd_template_get(ApiRequest& req);
ApiResponse psd_template_delete(ApiRequest& req);
ApiResponse psd_template_layer_tree(ApiRequest& req);
ApiResponse psd_template_save_config(ApiRequest& req);
ApiResponse psd_template_get_config(ApiRequest& req);
ApiResponse psd_template_validate_excel(ApiRequest& req);
ApiResponse psd_template_excel_headers(ApiRequest& req);
ApiResponse psd_template_font_search(ApiRequest& req);
ApiResponse psd_batch_start(ApiRequest& req);
ApiResponse psd_batch_status(ApiRequest& req);
ApiResponse psd_batch_cancel(ApiRequest& req);
ApiResponse psd_batch_open_output(ApiRequest& req);

}  // namespace server::routes
