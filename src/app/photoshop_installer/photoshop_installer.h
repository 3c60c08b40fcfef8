// Photoshop installations and the shipped plug-in: finds the installations (macOS
// application bundles, Windows installation folders), says whether the plug-in in a
// folder is installed and current, and installs the shipped `uxp-connector` with a
// staged, reversible swap, registered in the UXP registry files. The platform and every
// system call that cannot run here (elevated copy, administrator removal) come from an
// InstallerEnvironment, so the rules of every platform run on fixture trees.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::photoshop_installer {

inline constexpr std::string_view PHOTOSHOP_BUNDLE_ID = "com.adobe.Photoshop";
inline constexpr int MIN_PHOTOSHOP_MAJOR = 23;
inline constexpr std::string_view PLUGIN_ID = "cn.zelvor.ecommerce.ps";
inline constexpr std::string_view FORMAL_PLUGIN_FOLDER = PLUGIN_ID;
inline constexpr std::string_view LEGACY_PLUGIN_IDS[] = {"tavri.image2.ps.panel",
                                                         "tavri-image2-ps-panel"};

enum class Platform { kMac, kWindows, kOther };

struct PhotoshopInstallation {
  std::filesystem::path app_path;  // the bundle (macOS) or the installation folder (Windows)
  std::string version;
  std::string label;  // "{product} ({version})"
};

// status: "not-installed", "damaged", "update-available" or "installed".
struct PluginInstallation {
  std::string status;
  std::string installed_version;
};

// A failure the user can fix by granting rights (the install route answers it as
// status "permission-denied").
class PermissionDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProcessOutcome {
  bool started = false;  // false: the program could not be started
  int exit_code = -1;    // -1 when it did not end within the wait
  std::string output;    // standard output and error
};

// Where the installer looks and how it reaches the system. default_environment() fills
// it for the running computer; tests point it at fixture trees.
struct InstallerEnvironment {
  Platform platform = Platform::kOther;
  std::filesystem::path home;
  std::filesystem::path executable;  // the running program (finds the shipped plug-in)
  // Discovery roots: macOS (and other platforms) bundle roots, Windows "Adobe" folders.
  std::vector<std::filesystem::path> bundle_roots;
  std::vector<std::filesystem::path> windows_roots;
  // Runs a program with arguments (no shell) and waits at most `timeout_seconds`.
  std::function<ProcessOutcome(const std::vector<std::string>& argv, double timeout_seconds)>
      run_program;
  // Test seam: called before the steps that can fail ("copied", "backed-up", "swapped" of
  // the swap, "remove-legacy" of an old copy in Photoshop's folder); throwing fails the step.
  std::function<void(std::string_view step)> step_hook;
};

InstallerEnvironment default_environment();

// Windows discovery roots: "{ProgramFiles}\Adobe", "{ProgramFiles(x86)}\Adobe" (when set),
// then "{X}:\Program Files\Adobe" and "{X}:\Adobe" for X in C..G when `exists` says so and
// they are not listed yet.
std::vector<std::filesystem::path> windows_search_roots(
    const std::function<std::optional<std::string>(const char*)>& getenv,
    const std::function<bool(const std::filesystem::path&)>& exists);

// All installations with a major version of at least MIN_PHOTOSHOP_MAJOR, newest first.
std::vector<PhotoshopInstallation> discover_photoshop_installations(
    const InstallerEnvironment& env);

// The installation at a path the user chose (read directly, else the only one found
// under it); fails with AppError "请选择 Adobe Photoshop 2023 或更高版本的安装目录".
PhotoshopInstallation resolve_photoshop_selection(const InstallerEnvironment& env,
                                                  const std::filesystem::path& selection);

// The plug-in in `target` compared with the shipped version.
PluginInstallation inspect_plugin_installation(const std::filesystem::path& target,
                                               const std::string& shipped_version);

// The shipped plug-in folder (the first `uxp-connector` with a manifest.json beside the
// program, in the folder above it, or in a `Resources`/`resources` folder of its path);
// fails with AppError "安装包中缺少 Photoshop 插件文件".
std::filesystem::path shipped_plugin_folder(const InstallerEnvironment& env);

// The shipped plug-in's manifest `version`; throws when it cannot be read.
std::string bundled_plugin_version(const InstallerEnvironment& env);
// The same for the running program, cached until the manifest changes ("" when unreadable);
// cheap enough to call for every bridge command.
std::string current_bundled_plugin_version();

// The per-user UXP external plug-in folder (the same for every installation).
std::filesystem::path uxp_external_target(const InstallerEnvironment& env);
// Photoshop's own plug-in folder of an installation.
std::filesystem::path photoshop_plugins_target(const InstallerEnvironment& env,
                                               const PhotoshopInstallation& installation);
// The UXP registry root (`PluginsInfo`).
std::filesystem::path registry_root(const InstallerEnvironment& env);

// What the detect route answers: {"installations": [...], "bundled_version"}, each
// installation with app_path, version, label, plugin_status and plugin_version (of the UXP
// external target), plugin_target, bundled_plugin_target and bundled_plugin_status
// (Photoshop's own folder on Windows; elsewhere "" and "not-applicable"). The bundled
// version is empty when the shipped manifest cannot be read.
nlohmann::json detection_report(const InstallerEnvironment& env);

// Installs the shipped plug-in for `installation` and returns the UXP external target.
// A failed swap puts the previous plug-in back. Installs of one process run one at a time.
// Throws PermissionDenied for permission failures, AppError or std::exception otherwise.
std::filesystem::path install_photoshop_plugin(const InstallerEnvironment& env,
                                               const PhotoshopInstallation& installation,
                                               const std::filesystem::path& connector);

// The PowerShell script text of the elevated copy and the outer script that starts it
// elevated, each as PowerShell runs it, and their -EncodedCommand form (Base64 of UTF-16LE).
std::string elevated_copy_script(const std::filesystem::path& source,
                                 const std::filesystem::path& target);
std::string elevation_launcher_script(const std::string& encoded_inner);
std::string powershell_encoded(std::string_view script);
// The AppleScript that removes `path` with administrator rights ("do shell script").
std::string admin_remove_script(const std::filesystem::path& path);

// Start-up check (--selftest-import app.photoshop_installer): both property-list forms
// read, and the shipped plug-in is present with a version. Throws on failure.
void self_check();

}  // namespace app::photoshop_installer
