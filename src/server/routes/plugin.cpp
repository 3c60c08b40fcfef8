// The plug-in routes of the local API: which Photoshop installations there are and the
// state of the plug-in in each, and installing the shipped plug-in into them.
#include <string>
#include <vector>

#include "app/bridge/contract.h"
#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/log.h"
#include "app/common/text.h"
#include "app/photoshop_installer/photoshop_installer.h"
#include "app/platform/paths.h"
#include "server/routes/routes.h"

namespace server::routes {
namespace {

namespace installer = app::photoshop_installer;
using app::AppError;
using app::ErrorCode;
using nlohmann::json;

std::string joined_labels(const std::vector<installer::PhotoshopInstallation>& list) {
  std::string out;
  for (const auto& i : list) out += (out.empty() ? "" : ", ") + i.label;
  return out;
}

}  // namespace

ApiResponse plugin_detect(ApiRequest&) {
  try {
    return {200, installer::detection_report(installer::default_environment())};
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::kInternal, e.what());
  }
}

ApiResponse plugin_install(ApiRequest& req) {
  const std::string ps_path = app::trim(app::text_member(req.body(), "ps_path"));
  try {
    const auto env = installer::default_environment();
    std::vector<installer::PhotoshopInstallation> list;
    if (!ps_path.empty())
      list.push_back(
          installer::resolve_photoshop_selection(env, app::platform::path_from_utf8(ps_path)));
    else
      list = installer::discover_photoshop_installations(env);
    app::log_line("[plugin] Discovered " + std::to_string(list.size()) +
                  " PS installations: " + joined_labels(list));
    if (list.empty())
      return {200,
              {{"status", "not-found"},
               {"message", "未找到 Photoshop 安装，请手动选择 Photoshop.app 路径"}}};
    const auto connector = installer::shipped_plugin_folder(env);
    app::log_line("[plugin] Connector path: " + app::platform::path_to_utf8(connector));
    json paths = json::array(), labels = json::array();
    for (const auto& ps : list) {
      app::log_line("[plugin] Installing to: " + ps.label + " (" +
                    app::platform::path_to_utf8(ps.app_path) + ")");
      const auto target = installer::install_photoshop_plugin(env, ps, connector);
      app::log_line("[plugin] Installed at: " + app::platform::path_to_utf8(target));
      paths.push_back(app::platform::path_to_utf8(target));

      labels.push_back(ps.label);
    }
    return {200,
            {{"status", "installed"},
             {"message", "插件已安装到 " + std::to_string(list.size()) + " 个 Photoshop"},
             {"installed_paths", paths},
             {"ps_labels", labels}}};
  } catch (const installer::PermissionDenied& e) {
    app::log_line(std::string("[plugin] PermissionError: ") + e.what());
    return {200, {{"status", "permission-denied"}, {"message", e.what()}}};
  } catch (const std::exception& e) {
    const std::string text = e.what();  // an AppError's what() is its user text
    app::log_line("[plugin] Error: " + text);
    app::log_error("Traceback: " + app::type_name(e) + ": " + e.what());
    throw AppError(ErrorCode::kInternal, text);
  }
}

}  // namespace server::routes
