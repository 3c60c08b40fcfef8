// The shipped plug-in, where plug-ins go, and what an installed one looks like.
#include <mutex>
#include <regex>
#include <system_error>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/photoshop_installer/detail/install_steps.h"
#include "app/photoshop_installer/photoshop_installer.h"
#include "app/platform/paths.h"

namespace app::photoshop_installer {

namespace fs = std::filesystem;
using nlohmann::json;

namespace detail {

std::optional<json> read_manifest(const fs::path& folder) {
  try {
    json m = parse_json(read_file_bytes(folder / "manifest.json"));
    if (m.is_object()) return m;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string text_field(const json& object, const char* key, const std::string& fallback) {
  std::string text = string_member(object, key);
  return text.empty() ? fallback : text;
}

}  // namespace detail

fs::path shipped_plugin_folder(const InstallerEnvironment& env) {
  const fs::path exe_dir = env.executable.parent_path();
  std::vector<fs::path> places = {exe_dir};
  if (env.platform == Platform::kMac) places.push_back(exe_dir.parent_path() / "Resources");
  places.push_back(exe_dir.parent_path());
  for (fs::path p = exe_dir; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    const std::string name = p.filename().string();
    if (name == "Resources" || name == "resources") places.push_back(p);
  }
  for (const fs::path& place : places) {
    std::error_code ec;
    if (fs::is_regular_file(place / "uxp-connector" / "manifest.json", ec))
      return place / "uxp-connector";
  }
  throw AppError(ErrorCode::kInternal, "安装包中缺少 Photoshop 插件文件");
}

std::string bundled_plugin_version(const InstallerEnvironment& env) {
  const fs::path folder = shipped_plugin_folder(env);
  auto manifest = detail::read_manifest(folder);
  if (!manifest)
    throw AppError(ErrorCode::kInternal,
                   "插件清单无法读取：" + (folder / "manifest.json").string());
  return detail::text_field(*manifest, "version", "");
}

std::string current_bundled_plugin_version() {
  static std::mutex mutex;
  static fs::path manifest;
  static fs::file_time_type stamp;
  static std::string version;
  std::lock_guard lock(mutex);
  std::error_code ec;
  if (!manifest.empty()) {
    auto now = fs::last_write_time(manifest, ec);
    if (!ec && now == stamp) return version;
  }
  try {
    const InstallerEnvironment env = default_environment();
    manifest = shipped_plugin_folder(env) / "manifest.json";
    stamp = fs::last_write_time(manifest, ec);
    version = bundled_plugin_version(env);
  } catch (const std::exception&) {
    manifest.clear();
    version.clear();
  }
  return version;
}

fs::path uxp_folder(const InstallerEnvironment& env) {
  switch (env.platform) {
    case Platform::kMac:
      return env.home / "Library/Application Support/Adobe/UXP";
    case Platform::kWindows:
      return env.home / "AppData/Roaming/Adobe/UXP";
    default:
      return env.home / ".config/Adobe/UXP";
  }
}

fs::path uxp_external_target(const InstallerEnvironment& env) {
  return uxp_folder(env) / "Plugins" / "External" / platform::path_from_utf8(FORMAL_PLUGIN_FOLDER);
}

fs::path photoshop_plugins_target(const InstallerEnvironment& env,
                                  const PhotoshopInstallation& installation) {
  const fs::path base = env.platform == Platform::kWindows ? installation.app_path
                                                           : installation.app_path.parent_path();
  return base / "Plug-ins" / platform::path_from_utf8(FORMAL_PLUGIN_FOLDER);
}

fs::path registry_root(const InstallerEnvironment& env) { return uxp_folder(env) / "PluginsInfo"; }

PluginInstallation inspect_plugin_installation(const fs::path& target,
                                               const std::string& shipped_version) {
  std::error_code ec;
  if (!fs::exists(target / "manifest.json", ec)) return {"not-installed", ""};
  auto manifest = detail::read_manifest(target);
  if (!manifest) return {"damaged", ""};
  const std::string installed = detail::text_field(*manifest, "version", "");
  if (installed != shipped_version) return {"update-available", installed};
  // A half-updated plug-in: a current manifest over older panel code.
  std::string main_js;
  try {
    main_js = read_file_bytes(target / "main.js");
  } catch (const std::exception&) {
  }
  static const std::regex declared(R"(PLUGIN_VERSION\s*=\s*"([^"]*)\")");
  std::smatch m;
  if (std::regex_search(main_js, m, declared) && m.str(1) != shipped_version)
    return {"update-available", installed};
  return {"installed", installed};
}

json detection_report(const InstallerEnvironment& env) {
  std::string bundled;
  try {
    bundled = bundled_plugin_version(env);
  } catch (const std::exception&) {
  }
  const fs::path target = uxp_external_target(env);
  json list = json::array();
  for (const PhotoshopInstallation& ps : discover_photoshop_installations(env)) {
    const PluginInstallation plugin = inspect_plugin_installation(target, bundled);
    json entry = {{"app_path", ps.app_path.string()},
                  {"version", ps.version},
                  {"label", ps.label},
                  {"plugin_status", plugin.status},
                  {"plugin_version", plugin.installed_version},
                  {"plugin_target", target.string()},
                  {"bundled_plugin_target", ""},
                  {"bundled_plugin_status", "not-applicable"}};
    if (env.platform == Platform::kWindows) {
      const fs::path own = photoshop_plugins_target(env, ps);
      entry["bundled_plugin_target"] = own.string();
      entry["bundled_plugin_status"] = inspect_plugin_installation(own, bundled).status;
    }
    list.push_back(std::move(entry));
  }
  return {{"installations", list}, {"bundled_version", bundled}};
}

}  // namespace app::photoshop_installer
