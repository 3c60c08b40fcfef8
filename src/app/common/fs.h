// File helpers shared by every area: whole-file atomic writes, reading files,
// the home folder and "~" expansion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/platform/files.h"

namespace app {

// The user's home folder ($HOME, else the password database; the profile on Windows).
std::filesystem::path home_dir();

// The folder of the running executable, or nothing when the platform cannot say.
std::optional<std::filesystem::path> executable_dir();

// A leading "~" or "~/" is replaced by the home folder; other paths are unchanged.
std::filesystem::path expand_home(std::string_view path);

// A path the user named (the front end sends absolute paths, or "~" ones): "~" expanded.
// Throws AppError(kInvalidInput) "路径含有空字符，无法使用" when it holds a NUL (the system
// would cut the name there) and "路径必须是绝对路径：{text}" when it is relative (it would
// resolve against the server's working folder).
std::filesystem::path absolute_user_path(std::string_view text);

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

// Why a file could not be opened or read: a std::system_error (ENOENT missing, EISDIR a
// folder, EINVAL a FIFO, device, socket or kernel pseudo-file, EFBIG over the cap, else the
// errno of the failure) whose text() says so in Chinese with the path.
class FileReadError : public std::system_error {
 public:
  FileReadError(int err, std::string text);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Largest file read_file_bytes takes unless told otherwise.
inline constexpr uint64_t kDefaultMaxFileBytes = 1ull << 30;

// A regular file open for reading and its size when it was opened.
struct OpenedFile {
  platform::File file;
  uint64_t size = 0;
};

// Opens `path` for reading only when it is a regular file outside the kernel's pseudo-file
// systems and holds at most `max_bytes`: the open never blocks (a FIFO would wait for a
// writer for ever), and a device or /proc entry, whose size lies, is never read. Links are
// followed. Throws FileReadError.
OpenedFile open_file_for_reading(const std::filesystem::path& path, uint64_t max_bytes);

// Reads a whole regular file, at most `max_bytes` of it (a file that grows past the cap
// while it is read is refused too). Throws FileReadError.
std::string read_file_bytes(const std::filesystem::path& path,
                            uint64_t max_bytes = kDefaultMaxFileBytes);

// Copies the rest of `from` (opened by open_file_for_reading, at most `max_bytes`) into
// `to`, created or emptied first. Throws FileReadError when reading fails or the file grew
// past the cap, std::system_error when writing fails; `to` may then hold part of it.
void copy_opened_file(OpenedFile& from, const std::filesystem::path& from_path,
                      const std::filesystem::path& to, uint64_t max_bytes);

// open_file_for_reading, then copy_opened_file: a copy that never opens a FIFO, device or
// pseudo-file, nor reads past the cap.
void copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to,
                       uint64_t max_bytes = kDefaultMaxFileBytes);

// Test seam: replaces the rename in atomic_write_text (empty restores it). The hook gets
// UTF-8 paths and fails by returning non-zero with errno set.
void set_rename_hook(std::function<int(const char* from, const char* to)> hook);

}  // namespace app
