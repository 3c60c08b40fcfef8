// The per-user application-data directory, moving damaged state files aside, and
// showing a path in the platform's file manager.
#pragma once

#include <filesystem>
#include <string_view>

#include "app/common/clock.h"

namespace app {

// Names the application-data directory and the default output folder.
inline constexpr std::string_view APP_NAME = "Zelvor电商";

// ZELVOR_APP_DATA_DIR when set and not blank (a leading "~" expanded), else the
// platform's folder: ~/Library/Application Support/Zelvor电商 on macOS,
// ~/.config/Zelvor电商 elsewhere. Does not create it.
std::filesystem::path app_data_dir();

// Moves a damaged file to "{name}.corrupt-{YYYYMMDD-HHMMSS}" (local time of `clock`) in
// its folder, or the first free of "...-1", "...-2", ...; never replaces a file. Returns
// the new path, or `path` unchanged when the move failed.
std::filesystem::path quarantine_corrupt(const std::filesystem::path& path,
                                         const Clock& clock = real_clock());

// Shows `path` in the file manager: runs "xdg-open" ("open" on macOS) with the
// absolute path as its one argument, never through a shell, and does not wait; the
// launcher is reaped in the background and its exit status ignored. Throws
// std::system_error when the launcher cannot be started.
void open_in_explorer(const std::filesystem::path& path);

}  // namespace app
