// Files at the operating-system boundary: durable whole-file writes, replacing and
// renaming, owner-only access, and read-only handles on regular files that the HTTP
// server streams from. Errors are std::error_code values of the system (errno on POSIX,
// the Win32 error on Windows); std::system_error is thrown where a function says so.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace app::platform {

// An open file, closed on destruction. Movable, not copyable.
class File {
 public:
#ifdef _WIN32
  using Native = void*;  // HANDLE
#else
  using Native = int;
#endif
  File() = default;
  explicit File(Native native) : native_(native) {}
  ~File() { close(); }
  File(File&& other) noexcept : native_(other.release()) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      native_ = other.release();
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return native_ != kInvalid; }
  Native native() const { return native_; }
  // Gives up ownership: the caller closes the returned handle.
  Native release() {
    Native n = native_;
    native_ = kInvalid;
    return n;
  }
  void close();

 private:
#ifdef _WIN32
  static inline const Native kInvalid = reinterpret_cast<Native>(-1);
#else
  static constexpr Native kInvalid = -1;
#endif
  Native native_ = kInvalid;
};

// Hands the file to the C runtime as a read-only descriptor, for libraries that take one
// (libzip's zip_fdopen): the descriptor itself on POSIX, one from _open_osfhandle on
// Windows. On success the descriptor owns the file and `file` is left closed; on failure
// (-1) `file` still owns it. Closed with close_c_descriptor.
int take_c_descriptor(File& file);
void close_c_descriptor(int descriptor);

// Opens a C stream on `path` with fopen's `mode`; on Windows through the wide-character
// open, so the name may hold any character. nullptr, with errno set, on failure.
std::FILE* open_c_stream(const std::filesystem::path& path, const char* mode);

// Flushes a C stream and forces its data to disk; false, with errno set, on failure.
bool sync_c_stream(std::FILE* stream);

// Writes all of `bytes` at the file's position; the system's error on failure.
std::error_code write_all(const File& file, std::string_view bytes);

// Forces the file's data to disk; the system's error on failure.
std::error_code sync_file(const File& file);

// Creates or truncates `path`, writes all of `bytes`, forces them to disk and closes
// it. With `owner_only` only the owning user may read and write the file (mode 0600;
// on Windows an access list granting the owner alone), else default permissions.
// Throws std::system_error naming the path.
void write_file_synced(const std::filesystem::path& path, std::string_view bytes, bool owner_only);

// Appends `bytes` to `path` (created owner-only when missing) in one write, so that
// lines appended by several threads or processes never interleave. Throws
// std::system_error.
void append_to_file(const std::filesystem::path& path, std::string_view bytes);

// Makes an existing file readable and writable by its owner only. Best effort: false
// when the system refused.
bool restrict_to_owner(const std::filesystem::path& path);

// Renames `from` over `to`, replacing it atomically if it exists. On Windows a target
// that another program holds open without delete sharing fails with that program's
// sharing error (callers retry).
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` unless `to` exists; errc::file_exists then.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Forces a folder's entries (a rename into it) to disk. Best effort; nothing where the
// system has no such call.
void sync_folder(const std::filesystem::path& folder);

// Removes a file, ignoring errors.
void remove_file_quietly(const std::filesystem::path& path);

// Reads a whole file; throws std::system_error (no_such_file_or_directory when missing).
std::string read_whole_file(const std::filesystem::path& path);

// The outcome of opening a file that is about to be read or served.
enum class OpenOutcome {
  kOpened,
  kMissing,     // no such file, or it could not be opened (`error` says why)
  kDirectory,   // a folder
  kNotRegular,  // a FIFO, device, socket, or a pseudo-file whose size lies (/proc, /sys)
};

struct RegularFile {
  OpenOutcome outcome = OpenOutcome::kMissing;
  File file;              // open for reading when kOpened
  uint64_t size = 0;      // bytes at the time of opening
  std::error_code error;  // why opening failed (kMissing)
  std::string kind;  // what the path names when kNotRegular ("命名管道", "设备", "套接字")
};

// Opens `path` for reading if it is a regular file. The open never blocks, so a FIFO
// under the name cannot hold the caller's thread.
RegularFile open_regular_file(const std::filesystem::path& path);

// Reads up to `size` bytes at the current position; 0 at the end, -1 on an error.
int64_t read_some(const File& file, char* buffer, size_t size);

// Reads up to `size` bytes at `offset` without moving the position; 0 past the end, -1
// on an error. Threads may read one file at different offsets at once.
int64_t read_at(const File& file, uint64_t offset, char* buffer, size_t size);

// Copies the access and modification times of `from` to `to`, ignoring errors.
void copy_file_times(const std::filesystem::path& from, const std::filesystem::path& to);

// The modification time in whole seconds since the epoch; nothing when it cannot be read.
std::optional<int64_t> modification_time(const std::filesystem::path& path);

// Creates a new folder "{prefix}XXXXXX" (six random characters) in the system's
// temporary folder, readable by this user only. Throws std::system_error.
std::filesystem::path make_temp_folder(const std::string& prefix);

// A folder opened so that nothing below it is reached through a symbolic link: entries
// are examined without following links and subfolders are opened refusing a link (a
// folder swapped for a link meanwhile is not entered). POSIX works on descriptors
// (openat, fstatat, unlinkat); Windows checks each entry's own attributes.
class OpenFolder {
 public:
  struct Entry {
    enum Kind { kFile, kFolder, kOther } kind = kOther;  // a link is kOther
    std::string name;                                    // UTF-8
    uint64_t size = 0;                                   // files only
  };

  // Opens `path`. With `refuse_link` a link at `path` itself is refused too; with
  // `require_own` a folder not owned by this user is refused (nothing on Windows, whose
  // profile folders are the user's own). is_open() tells.
  OpenFolder(const std::filesystem::path& path, bool refuse_link, bool require_own);
  ~OpenFolder();
  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  bool is_open() const;
  // The entries, without "." and "..", read before anything in the folder is removed.
  std::vector<Entry> entries() const;
  // The subfolder `name`, refusing a link.
  OpenFolder open_child(const std::string& name) const;
  // Removes the file `name`; false when it could not be removed.
  bool remove_file(const std::string& name) const;
  // Removes the subfolder `name` if it is empty.
  void remove_empty_folder(const std::string& name) const;

 private:
  OpenFolder() = default;
#ifdef _WIN32
  std::filesystem::path path_;
#else
  int fd_ = -1;
#endif
};

// Whether `path` is a real folder (not a link) owned by this user (on Windows: a real
// folder).
bool is_own_real_folder(const std::filesystem::path& path);

}  // namespace app::platform
