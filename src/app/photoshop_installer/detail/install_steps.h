// Pieces of the installation shared by its source files and reached by the tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/photoshop_installer/photoshop_installer.h"

namespace app::photoshop_installer {

// The UXP folder of the user (holds Plugins/External, PluginsInfo, PluginsStorage).
std::filesystem::path uxp_folder(const InstallerEnvironment& env);

namespace detail {

// The folder's manifest.json as an object; nothing when missing or not a JSON object.
std::optional<nlohmann::json> read_manifest(const std::filesystem::path& folder);
// A non-empty text field of `object`, else `fallback`.
std::string text_field(const nlohmann::json& object, const char* key, const std::string& fallback);

// The registry entry for the plug-in installed at `target`.
nlohmann::json registry_entry(const InstallerEnvironment& env, const nlohmann::json& manifest,
                              const std::filesystem::path& target);
// Writes the entry into every "v*" PS.json of the registry root (or v1/PS.json) and removes
// stale "{id}.json" files; does nothing when the installed manifest cannot be read.
void register_uxp_plugin(const InstallerEnvironment& env, const std::filesystem::path& target);

// Runs a program without a shell, output captured, killed after the wait.
ProcessOutcome run_program(const std::vector<std::string>& argv, double timeout_seconds);

}  // namespace detail
}  // namespace app::photoshop_installer
