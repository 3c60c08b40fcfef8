// File helpers shared by every area: whole-file atomic writes, reading files,
// the home folder and "~" expansion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace app {

// The user's home folder ($HOME, else the password database).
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
  // Permissions of the new file (0600 for files holding credentials).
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

// A regular file open for reading; owns the descriptor.
class RegularFile {
 public:
  RegularFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  // Gives the descriptor away (the caller closes it).
  int release();

 private:
  int fd_;
  uint64_t size_;
};

// Opens `path` for reading only when it is a regular file outside the kernel's pseudo-file
// systems and holds at most `max_bytes`: the open never blocks (a FIFO would wait for a
// writer for ever), and a device or /proc entry, whose size lies, is never read. Links are
// followed. Throws FileReadError.
RegularFile open_regular_file(const std::filesystem::path& path, uint64_t max_bytes);

// A regular file mapped read-only into memory; unmapped when the object goes.
class MappedFile {
 public:
  MappedFile(const void* data, uint64_t size) : data_(data), size_(size) {}
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
  uint64_t size() const { return size_; }

 private:
  const void* data_;
  uint64_t size_;
};

// Maps what open_regular_file(path, max_bytes) opens (an empty file maps to no bytes).
// Throws FileReadError.
std::unique_ptr<MappedFile> map_regular_file(const std::filesystem::path& path, uint64_t max_bytes);

// Reads a whole regular file, at most `max_bytes` of it (a file that grows past the cap
// while it is read is refused too). Throws FileReadError.
std::string read_file_bytes(const std::filesystem::path& path,
                            uint64_t max_bytes = kDefaultMaxFileBytes);

// Test seam: replaces rename(2) in atomic_write_text (empty restores it).
void set_rename_hook(std::function<int(const char* from, const char* to)> hook);

}  // namespace app
