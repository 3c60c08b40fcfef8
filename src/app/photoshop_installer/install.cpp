// Installing the shipped plug-in: staging, the reversible swap into the UXP external
// folder, registration in the PS.json files, Photoshop's own Plug-ins folder (elevated
// copy on Windows, removal of a shadowing old copy elsewhere) and purging cached copies.

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "app/common/base64.h"
#include "app/common/clock.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/log.h"
#include "app/common/subprocess.h"
#include "app/common/text.h"
#include "app/photoshop_installer/detail/install_steps.h"
#include "app/photoshop_installer/detail/utf16.h"
#include "app/photoshop_installer/photoshop_installer.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"

namespace app::photoshop_installer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kElevationWaitSeconds = 120;

bool is_permission_error(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system;
}

// Runs `fn`; file-system errors become errors with the user's text, permission errors
// PermissionDenied.
template <typename Fn>
void file_step(const fs::path& path, Fn fn) {
  try {
    fn();
  } catch (const fs::filesystem_error& e) {
    if (is_permission_error(e.code()))
      throw PermissionDenied("没有权限写入 " + path.string() + "：" + e.code().message());
    throw;
  }
}

// A fresh folder in the temporary folder, removed with the object.
class StagingFolder {
 public:
  StagingFolder() : path_(platform::make_temp_folder("zelvor_plugin_")) {}
  ~StagingFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// "{base}-{stamp}", or the first free "{base}-{stamp}-{n}": two installs within one second
// must not meet each other's leftovers.
fs::path free_sibling(const fs::path& target, const std::string& kind, long long stamp) {
  const std::string base = target.filename().string() + "." + kind + "-" + std::to_string(stamp);
  for (int n = 0;; ++n) {
    fs::path p = target.parent_path() /
                 platform::path_from_utf8(n == 0 ? base : base + "-" + std::to_string(n));

    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
}

void step(const InstallerEnvironment& env, std::string_view name) {
  if (env.step_hook) env.step_hook(name);
}

std::string display_path(const InstallerEnvironment& env, const fs::path& p) {
  std::string s = p.string();
  if (env.platform == Platform::kWindows)
    for (char& c : s)
      if (c == '/') c = '\\';
  return s;
}

// Copies the staged plug-in into the UXP external folder with a swap that puts the
// previous plug-in back if any step (the check of the new one included) fails.
void swap_into(const InstallerEnvironment& env, const fs::path& staged, const fs::path& target,
               const std::string& shipped_version) {
  file_step(target, [&] { fs::create_directories(target.parent_path()); });
  const long long stamp = static_cast<long long>(now_seconds());
  const fs::path installing = free_sibling(target, "installing", stamp);
  fs::path backup;
  bool swapped = false;
  try {
    file_step(target, [&] { fs::copy(staged, installing, fs::copy_options::recursive); });
    step(env, "copied");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) {
      backup = free_sibling(target, "backup", stamp);
      file_step(target, [&] { fs::rename(target, backup); });
    }
    step(env, "backed-up");
    file_step(target, [&] { fs::rename(installing, target); });
    swapped = true;
    step(env, "swapped");
    if (inspect_plugin_installation(target, shipped_version).status != "installed")
      throw AppError(ErrorCode::kInternal, "Photoshop 插件安装后校验失败");
  } catch (...) {
    std::error_code ec;
    fs::remove_all(installing, ec);
    if (swapped && !backup.empty()) fs::remove_all(target, ec);  // the new copy failed its check
    if (!backup.empty() && !fs::exists(fs::symlink_status(target, ec)))
      fs::rename(backup, target, ec);
    throw;
  }
}

void copy_into_photoshop_folder(const InstallerEnvironment& env, const fs::path& staged,
                                const fs::path& own) {
  try {
    fs::remove_all(own);
    fs::create_directories(own.parent_path());
    fs::copy(staged, own, fs::copy_options::recursive);
    log_line("[plugin] Installed bundled plugin at " + display_path(env, own));
  } catch (const fs::filesystem_error& e) {
    log_line("[plugin] Normal copy failed (" + std::string(e.what()) +
             "), requesting admin elevation...");
    const std::string inner = powershell_encoded(elevated_copy_script(staged, own));
    const std::string outer = powershell_encoded(elevation_launcher_script(inner));
    ProcessOutcome run;
    if (env.run_program)
      run = env.run_program(
          {"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand", outer},
          kElevationWaitSeconds);
    if (!run.started || run.exit_code != 0) {
      std::string text = "无法写入 Photoshop Plug-ins 目录（管理员授权未完成）";
      const std::string detail = trim(run.output);
      if (!detail.empty()) text += ": " + detail;
      throw PermissionDenied(text);
    }
    std::error_code ec;
    if (!fs::is_regular_file(own / "manifest.json", ec))
      throw AppError(ErrorCode::kInternal,
                     "管理员复制后仍未找到插件文件：" + display_path(env, own));
    log_line("[plugin] Installed bundled plugin (admin) at " + display_path(env, own));
  }
  std::error_code ec;
  if (!fs::is_regular_file(own / "manifest.json", ec))
    throw PermissionDenied("无法完成 Photoshop 插件安装：" + display_path(env, own) +
                           " 不可用。请在 UAC 提示中选择“是”，或以管理员身份运行工作台后重试。");
}

// An old copy in Photoshop's own folder would shadow the new plug-in.
void remove_legacy_copy(const InstallerEnvironment& env, const fs::path& own) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(own, ec))) return;
  try {
    step(env, "remove-legacy");
    fs::remove_all(own);
    log_line("[plugin] Removed legacy bundled plugin at " + own.string());
    return;
  } catch (const std::exception&) {
    // refused: ask for administrator rights below
  }
  ProcessOutcome run;
  if (env.run_program)
    run = env.run_program({"/usr/bin/osascript", "-e", admin_remove_script(own)}, 300);
  if (run.started)
    log_line("[plugin] Removed legacy bundled plugin (admin) at " + own.string());
  else
    log_line("[plugin] WARN 无法删除旧版 Photoshop Plug-ins 目录中的插件 " + own.string());
}

void remove_backups(const fs::path& target) {
  const std::string prefix = std::string(FORMAL_PLUGIN_FOLDER) + ".backup-";
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path() == target || it->path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

void purge_cached_copies(const fs::path& target) {
  const fs::path storage =
      target.parent_path().parent_path().parent_path() / "PluginsStorage" / "PHSP";
  std::vector<std::string> names = {std::string(FORMAL_PLUGIN_FOLDER)};
  for (std::string_view id : LEGACY_PLUGIN_IDS) names.emplace_back(id);
  std::error_code ec;
  for (fs::directory_iterator it(storage, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_directory(ignored)) continue;
    for (const std::string& name : names) {
      for (const char* kind : {"Developer", "External"}) {
        // Only the cached code goes: "PluginData" is where the plug-in keeps what the
        // user exported (reference images), and it must survive an update.
        const fs::path folder =
            it->path() / platform::path_from_utf8(kind) / platform::path_from_utf8(name);
        if (fs::is_symlink(folder, ignored) || !fs::is_directory(folder, ignored)) {
          fs::remove(folder, ignored);
          continue;
        }
        std::vector<fs::path> children;
        for (fs::directory_iterator c(folder, ignored), cend; !ignored && c != cend;
             c.increment(ignored)) {
          if (c->path().filename() != "PluginData") children.push_back(c->path());
        }
        ignored.clear();
        for (const fs::path& child : children) fs::remove_all(child, ignored);
        fs::remove(folder, ignored);  // only when nothing was kept
      }
    }
  }
}

// PowerShell single-quoted literal: inner single quotes doubled. PowerShell counts the
// typographic quotes U+2018..U+201B (UTF-8 E2 80 98..9B) as single quotes too, so they
// are doubled as well.
std::string ps_literal(const std::string& text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
    } else if (const unsigned char last = i + 2 < text.size() ? text[i + 2] : 0;
               c == '\xE2' && text[i + 1] == '\x80' && last >= 0x98 && last <= 0x9B) {
      const std::string quote = text.substr(i, 3);
      out += quote + quote;
      i += 2;
    } else {
      out += c;
    }
  }
  return out + "'";
}

// AppleScript string literal: backslashes and double quotes escaped.
std::string applescript_literal(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

namespace detail {

json registry_entry(const InstallerEnvironment& env, const json& manifest, const fs::path& target) {
  const std::string id = text_field(manifest, "id", std::string(PLUGIN_ID));
  const std::string version = text_field(manifest, "version", "0.0.0");
  int manifest_version = 4;
  if (auto it = manifest.find("manifestVersion"); it != manifest.end() && it->is_number())
    manifest_version = static_cast<int>(it->get<double>());
  std::string host_min = "23.0.0";
  if (auto host = manifest.find("host"); host != manifest.end() && host->is_object())
    host_min = text_field(*host, "minVersion", host_min);
  const bool windows = env.platform == Platform::kWindows;
  return {{"id", id},
          {"pluginId", id},
          {"name", text_field(manifest, "name", "Zelvor.ec")},
          {"version", version},
          {"versionString", version},
          {"manifestVersion", manifest_version},
          {"path", windows ? display_path(env, target)
                           : "$localPlugins/External/" + target.filename().string()},
          {"manifestPath", display_path(env, target / "manifest.json")},
          {"hostMinVersion", host_min},
          {"type", "uxp"},
          {"status", "enabled"},
          {"disabled", false}};
}

void register_uxp_plugin(const InstallerEnvironment& env, const fs::path& target) {
  auto manifest = read_manifest(target);
  if (!manifest) return;
  const json entry = registry_entry(env, *manifest, target);
  const std::string id = entry["id"];
  const fs::path root = registry_root(env);
  file_step(root, [&] { fs::create_directories(root); });
  std::vector<fs::path> versions;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && it->path().filename().string().rfind("v", 0) == 0)
      versions.push_back(it->path());
  }
  std::sort(versions.begin(), versions.end());
  if (versions.empty()) versions.push_back(root / "v1");

  std::vector<fs::path> written;
  for (const fs::path& dir : versions) {
    const fs::path file = dir / "PS.json";
    json registry;
    try {
      registry = parse_json(read_file_bytes(file));
    } catch (const std::exception&) {
    }
    if (!registry.is_object()) registry = {{"plugins", json::array()}};
    if (!registry["plugins"].is_array()) registry["plugins"] = json::array();
    json kept = json::array();
    for (const json& p : registry["plugins"]) {
      const bool same =
          p.is_object() && (p.value("pluginId", json()) == id || p.value("id", json()) == id);
      if (!same) kept.push_back(p);
    }
    kept.push_back(entry);
    registry["plugins"] = kept;
    file_step(file, [&] { atomic_write_text(file, dump_json_pretty(registry) + "\n"); });
    log_line("[plugin] Updated " + file.string() + " — now " + std::to_string(kept.size()) +
             " plugin(s)");
    written.push_back(file);
  }
  std::vector<fs::path> stale_dirs = {root};
  stale_dirs.insert(stale_dirs.end(), versions.begin(), versions.end());
  for (const fs::path& dir : stale_dirs) {
    const fs::path stale = dir / platform::path_from_utf8(id + ".json");

    std::error_code rm;
    if (fs::remove(stale, rm))
      log_line("[plugin] Removed stale registration file " + stale.string());
  }
  for (const fs::path& file : written)
    log_line("[plugin] Registered UXP plugin in " + file.string());
}

}  // namespace detail

fs::path install_photoshop_plugin(const InstallerEnvironment& env,
                                  const PhotoshopInstallation& installation,
                                  const fs::path& connector) {
  auto manifest = detail::read_manifest(connector);
  if (!manifest) throw AppError(ErrorCode::kInternal, "安装包中缺少 Photoshop 插件文件");
  const std::string shipped_version = detail::text_field(*manifest, "version", "");

  // Two installs at once (a double click) would swap the same folders under each other.
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  StagingFolder staging;
  const fs::path staged = staging.path() / "uxp-connector";
  fs::copy(connector, staged, fs::copy_options::recursive);
  log_line("[plugin] Staging connector to temp: " + staged.string());

  const fs::path target = uxp_external_target(env);
  swap_into(env, staged, target, shipped_version);
  detail::register_uxp_plugin(env, target);

  const fs::path own = photoshop_plugins_target(env, installation);
  if (env.platform == Platform::kWindows)
    copy_into_photoshop_folder(env, staged, own);
  else
    remove_legacy_copy(env, own);

  remove_backups(target);
  purge_cached_copies(target);
  return target;
}

std::string elevated_copy_script(const fs::path& source, const fs::path& target) {
  const std::string src = ps_literal(source.string()), dst = ps_literal(target.string());
  return "$ErrorActionPreference = 'Stop'\n"
         "$source = " +
         src +
         "\n"
         "$target = " +
         dst +
         "\n"
         "$parent = Split-Path -Parent $target\n"
         "New-Item -ItemType Directory -Force -Path $parent | Out-Null\n"
         "if (Test-Path -LiteralPath $target) { Remove-Item -LiteralPath $target -Recurse -Force "
         "}\n"
         "Copy-Item -LiteralPath $source -Destination $target -Recurse -Force\n"
         "if (-not (Test-Path -LiteralPath (Join-Path $target 'manifest.json'))) {\n"
         "  throw 'manifest.json copy verification failed'\n"
         "}\n";
}

std::string elevation_launcher_script(const std::string& encoded_inner) {
  return "$ErrorActionPreference = 'Stop'\n"
         "$p = Start-Process -FilePath 'powershell.exe' -Verb RunAs -Wait -PassThru "
         "-ArgumentList @('-NoProfile', '-ExecutionPolicy', 'Bypass', '-EncodedCommand', " +
         ps_literal(encoded_inner) +
         ")\n"
         "exit $p.ExitCode\n";
}

std::string powershell_encoded(std::string_view script) {
  return base64_encode(detail::utf8_to_utf16le(script));
}

std::string admin_remove_script(const fs::path& path) {
  return "do shell script \"/bin/rm -rf \" & quoted form of " + applescript_literal(path.string()) +
         " with administrator privileges";
}

namespace detail {
// Output and errors merged (the text shown after a failed elevation), the program found
// on PATH ("powershell.exe"), nothing started when it cannot run.
ProcessOutcome run_program(const std::vector<std::string>& argv, double timeout_seconds) {
  ProcessOutcome outcome;
  CommandResult run;
  try {
    run = run_command(argv, timeout_seconds, {.merge_output = true, .search_path = true});
  } catch (const std::system_error&) {
    return outcome;
  }
  outcome.started = true;
  outcome.output = std::move(run.out);
  if (!run.timed_out) outcome.exit_code = run.exit_code;
  return outcome;
}
}  // namespace detail

}  // namespace app::photoshop_installer
