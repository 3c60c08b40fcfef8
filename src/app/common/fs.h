// File helpers shared by every area: whole-file atomic writes, reading files,
// the home folder and "~" expansion.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// The user's home folder ($HOME, else the password database; the profile on Windows).
std::filesystem::path home_dir();

// The folder of the running executable, or nothing when the platform cannot say.
std::optional<std::filesystem::path> executable_dir();

// A leading "~" or "~/" is replaced by the home folder; other paths are unchanged.
std::filesystem::path expand_home(std::string_view path);

struct AtomicWriteOptions {
  // Permissions of the new file: a mode without group and other bits (owner read and
  // write, for files holding credentials) makes it owner-only (0600; an owner-only
  // access list on Windows); otherwise the system's default permissions.
  std::optional<std::filesystem::perms> mode;
};

// Writes `text` so that readers see either the old or the new file: missing parents
// are created, the text goes to "{name}.{pid}.{ns clock}.tmp" beside the target,
// is forced to disk, renamed over the target (five attempts, waiting 0.05 s times the
// attempt number between them) and the folder is synced so the rename survives a
// power cut. The temporary file never outlives the call. After the first successful
// write into a folder in this process, temporary files that writers killed mid-write
// left there ("{name}.{pid}.{clock}.tmp" of a pid that no longer runs) are removed; the
// folder is not listed again, so writing many files into one folder stays linear.
// Throws std::system_error.
void atomic_write_text(const std::filesystem::path& path, std::string_view text,
                       const AtomicWriteOptions& options = {});

// Reads a whole file as bytes; throws std::system_error (ENOENT when missing).
std::string read_file_bytes(const std::filesystem::path& path);

// Test seam: replaces the rename in atomic_write_text (empty restores it). The hook gets
// UTF-8 paths and fails by returning non-zero with errno set.
void set_rename_hook(std::function<int(const char* from, const char* to)> hook);

}  // namespace app
