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

// layer_split.cpp (layer_split_job serves /api/generate's "image-layer-split")
ApiResponse layer_split_job(ApiRequest& req);
ApiResponse layer_split_analyze(ApiRequest& req);
ApiResponse layer_split_generate_layer(ApiRequest& req);

// pages.cpp
ApiResponse page_styles(ApiRequest& req);
ApiResponse page_styles_save(ApiRequest& req);
ApiResponse page_styles_use(ApiRequest& req);
ApiResponse page_styles_delete(ApiRequest& req);
ApiResponse page_projects(ApiRequest& req);
ApiResponse page_projects_save(ApiRequest& req);
ApiResponse page_projects_load(ApiRequest& req);
ApiResponse page_projects_delete(ApiRequest& req);
// plugin.cpp
ApiResponse plugin_detect(ApiRequest& req);
ApiResponse plugin_install(ApiRequest& req);

// cutout.cpp
ApiResponse model_status(ApiRequest& req);
ApiResponse model_download(ApiRequest& req);
ApiResponse model_download_progress(ApiRequest& req);
ApiResponse model_open_dir(ApiRequest& req);

// script.cpp
ApiResponse script_list(ApiRequest& req);
ApiResponse script_save(ApiRequest& req);
ApiResponse script_read(ApiRequest& req);
ApiResponse script_run(ApiRequest& req);  // also /api/script/run-generated
ApiResponse script_nl(ApiRequest& req);
ApiResponse script_models(ApiRequest& req);
ApiResponse script_asr(ApiRequest& req);

}  // namespace server::routes
