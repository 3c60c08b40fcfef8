// The script routes of the local API: the script library, running scripts in Photoshop,
// the natural-language agent and voice instructions.
#include <cmath>

#include "app/common/error.h"
#include "app/common/text.h"
#include "app/script_agent/jsx_exec.h"
#include "app/script_agent/script_library.h"
#include "server/routes/fields.h"
#include "server/routes/routes.h"
#include "server/server_context.h"

namespace server::routes {
namespace {

using app::AppError;
using app::ErrorCode;
using nlohmann::json;
namespace sa = app::script_agent;

std::filesystem::path library_dir(ApiRequest& req) {
  return sa::scripts_dir(req.ctx.app_state->config_dir());
}

// The run time-out in seconds: a positive number (or numeric text); absent, null or zero
// means the default.
double timeout_of(const json& body) {
  auto it = body.find("timeout");
  double value = 0;
  if (it == body.end() || it->is_null()) return sa::JSX_DEFAULT_TIMEOUT_SECONDS;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    try {
      size_t used = 0;
      std::string text = app::trim(it->get<std::string>());
      value = std::stod(text, &used);
      if (used != text.size()) value = -1;
    } catch (const std::exception&) {
      value = -1;
    }
  } else {
    value = -1;
  }
  if (value == 0) return sa::JSX_DEFAULT_TIMEOUT_SECONDS;
  if (!(value > 0) || !std::isfinite(value)) {
    throw AppError(ErrorCode::kInvalidInput, "timeout 必须是正数（秒）");
  }
  return value;
}

}  // namespace

ApiResponse script_list(ApiRequest& req) {
  auto dir = library_dir(req);
  return {200, {{"scripts", sa::list_scripts(dir)}, {"dir", dir.string()}}};
}

ApiResponse script_save(ApiRequest& req) {
  const json& body = req.body();
  return {200,
          sa::save_script(library_dir(req), text_field(body, "name"), text_field(body, "code"))};
}

ApiResponse script_read(ApiRequest& req) {
  return {200, sa::read_script(text_field(req.body(), "path"))};
}

ApiResponse script_run(ApiRequest& req) {
  const json& body = req.body();
  std::string code = text_field(body, "code");
  if (app::trim(code).empty()) throw AppError(ErrorCode::kInvalidInput, "脚本内容为空");
  if (!sa::application_scripting_available()) {
    throw AppError(ErrorCode::kNotImplemented, sa::NOT_ON_MACOS_TEXT);
  }
  double timeout = timeout_of(body);
  auto result = sa::_exec_jsx(code, timeout);
  return {result.status, std::move(result.payload)};
}

}  // namespace server::routes
