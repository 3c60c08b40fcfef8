// The script routes of the local API: the script library, running scripts in Photoshop,
// the natural-language agent and voice instructions.
#include <chrono>
#include <cmath>
#include <thread>

#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/platform/paths.h"
#include "app/providers/registry.h"
#include "app/script_agent/agent.h"
#include "app/script_agent/jsx_exec.h"
#include "app/script_agent/script_library.h"
#include "app/script_agent/voice.h"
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
    throw AppError(ErrorCode::kInvalidInput, "超时时间 timeout 必须是大于 0 的秒数");
  }
  return value;
}

std::string text_of_id(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return {};
}

}  // namespace

ApiResponse script_list(ApiRequest& req) {
  auto dir = library_dir(req);
  return {200, {{"scripts", sa::list_scripts(dir)}, {"dir", app::platform::path_to_utf8(dir)}}};
}

ApiResponse script_save(ApiRequest& req) {
  const json& body = req.body();
  return {200, sa::save_script(library_dir(req), app::string_member(body, "name"),
                               app::string_member(body, "code"))};
}

ApiResponse script_read(ApiRequest& req) {
  return {200, sa::read_script(app::string_member(req.body(), "path"))};
}

ApiResponse script_run(ApiRequest& req) {
  const json& body = req.body();
  std::string code = app::string_member(body, "code");
  if (app::trim(code).empty()) throw AppError(ErrorCode::kInvalidInput, "脚本内容为空");
  if (!sa::application_scripting_available()) {
    throw AppError(ErrorCode::kNotImplemented, sa::NOT_ON_MACOS_TEXT);
  }
  double timeout = timeout_of(body);
  auto result = sa::_exec_jsx(code, timeout);
  return {result.status, std::move(result.payload)};
}

ApiResponse script_nl(ApiRequest& req) {
  const json& body = req.body();
  std::string request = app::trim(app::string_member(body, "request"));
  if (request.empty()) request = app::trim(app::string_member(body, "prompt"));
  if (request.empty()) throw AppError(ErrorCode::kInvalidInput, "指令不能为空");
  std::string model = app::trim(app::string_member(body, "model"));

  sa::LayerContext context;
  if (sa::application_scripting_available()) {
    context = sa::collect_layer_context(
        [](const std::string& code, double timeout) { return sa::_exec_jsx(code, timeout); },
        [](double seconds) {
          std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        });
  }
  json actions;
  try {
    actions = sa::translate_to_actions(request, model, context.layer_hint);
  } catch (const AppError& e) {
    throw AppError(ErrorCode::kInternal, e.user_text());
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::kInternal, e.what());
  }
  return {200,
          {{"actions", actions},
           {"code", sa::actions_to_jsx(actions)},
           {"rollback_hint", sa::rollback_hint(actions)},
           {"model_used", "llm"},
           {"layer_hint", context.layer_hint},
           {"layer_warning", context.layer_warning}}};
}

ApiResponse script_models(ApiRequest&) {
  std::optional<json> document;
  try {
    document = app::providers::read_registry_document();
  } catch (const AppError& e) {
    throw AppError(ErrorCode::kInternal, "模型注册表读取失败：" + e.user_text());
  }
  json models = json::array();
  if (document && document->is_array()) {
    for (const auto& entry : *document) {
      if (!app::providers::is_usable_entry(entry)) continue;
      std::string id = text_of_id(entry.value("id", json()));
      std::string name = text_of_id(entry.value("name", json()));
      models.push_back({{"id", id}, {"name", name.empty() ? id : name}});
    }
  }
  return {200, {{"models", models}}};
}

ApiResponse script_asr(ApiRequest& req) {
  const json& body = req.body();
  std::string format = app::string_member(body, "format");
  try {
    return {200, {{"text", sa::recognize_speech(app::string_member(body, "data"), format)}}};
  } catch (const sa::AudioTooLargeError& e) {
    return {413, {{"error", e.user_text()}}};
  }
}

}  // namespace server::routes
