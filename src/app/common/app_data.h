// The per-user application-data directory, moving damaged state files aside, and
// showing a path in the platform's file manager.
#pragma once

#include <filesystem>
#include <string_view>

#include "app/common/clock.h"

namespace app {

// Names the application-data directory and the default output folder.
inline constexpr std::string_view APP_NAME = "Zelvor电商";

// Folder in the application-data directory for the files a generation sends and keeps
// only for itself (outpaint canvases and masks); the cache page counts and clears it with
// the generated results.
inline constexpr std::string_view GENERATION_TEMP_DIR_NAME = "generation-temp";

// ZELVOR_APP_DATA_DIR when set and not blank (a leading "~" expanded), else
// release_data_dir(). Does not create it.
std::filesystem::path app_data_dir();

// The installed release's data folder, whatever ZELVOR_APP_DATA_DIR says:
// ~/Library/Application Support/Zelvor电商 on macOS; on Windows Zelvor电商 in %APPDATA%
// (else the shell's roaming application-data folder, else ~/AppData/Roaming);
// ~/.config/Zelvor电商 elsewhere.
std::filesystem::path release_data_dir();

// Moves a damaged file to "{name}.corrupt-{YYYYMMDD-HHMMSS}" (local time of `clock`) in
// its folder, or the first free of "...-1", "...-2", ...; never replaces a file. Returns
// the new path, or `path` unchanged when the move failed.
std::filesystem::path quarantine_corrupt(const std::filesystem::path& path,
                                         const Clock& clock = real_clock());

// Shows `path` in the file manager: the shell's default action on Windows, else runs
// "xdg-open" ("open" on macOS) with the absolute path as its one argument, never
// through a shell, and does not wait; the launcher is reaped in the background and its
// exit status ignored. Throws std::system_error when the launcher cannot be started.
void open_in_explorer(const std::filesystem::path& path);

}  // namespace app
