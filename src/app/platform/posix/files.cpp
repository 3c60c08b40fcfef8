#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(APP_PLATFORM_LINUX)
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include <cerrno>
#include <cstdio>
#if defined(__APPLE__)
#include <stdio.h>  // renamex_np
#endif

#include "app/platform/files.h"

namespace app::platform {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(int err, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), path.string());
}

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "命名管道";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "设备";
  if (S_ISSOCK(mode)) return "套接字";
  return "特殊文件";
}

// Files of the kernel's pseudo-file systems claim sizes that lie and can be read for ever.
bool on_pseudo_file_system([[maybe_unused]] int fd, [[maybe_unused]] const fs::path& path) {
#if defined(APP_PLATFORM_LINUX)
  struct statfs info {};
  return ::fstatfs(fd, &info) != 0 || info.f_type == PROC_SUPER_MAGIC || info.f_type == SYSFS_MAGIC;
#else
  // Without statfs types: by where the resolved path lies (macOS has neither folder).
  std::error_code ec;
  const std::string real = fs::canonical(path, ec).string();
  return ec || real.starts_with("/proc/") || real.starts_with("/sys/");
#endif
}

}  // namespace

void File::close() {
  if (native_ != kInvalid) ::close(native_);
  native_ = kInvalid;
}

int take_c_descriptor(File& file) { return file.release(); }

void close_c_descriptor(int descriptor) {
  if (descriptor >= 0) ::close(descriptor);
}

std::FILE* open_c_stream(const fs::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool sync_c_stream(std::FILE* stream) {
  return std::fflush(stream) == 0 && ::fsync(fileno(stream)) == 0;
}

std::error_code write_all(const File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file.native(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::error_code sync_file(const File& file) {
  return ::fsync(file.native()) == 0 ? std::error_code() : errno_code(errno);
}

void write_file_synced(const fs::path& path, std::string_view bytes, bool owner_only) {
  const mode_t mode = owner_only ? 0600 : 0644;
  File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file.is_open()) throw_errno(errno, path);
  // The umask may have narrowed the mode further; an owner-only mode is set exactly.
  if (owner_only) ::fchmod(file.native(), mode);
  if (std::error_code e = write_all(file, bytes)) throw std::system_error(e, path.string());
  if (std::error_code e = sync_file(file)) throw std::system_error(e, path.string());
  if (::close(file.release()) != 0) throw_errno(errno, path);
}

void append_to_file(const fs::path& path, std::string_view bytes) {
  File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!file.is_open()) throw_errno(errno, path);
  // One write(2) with O_APPEND: the bytes land whole at the end, never torn.
  ssize_t written = ::write(file.native(), bytes.data(), bytes.size());
  if (written != static_cast<ssize_t>(bytes.size())) throw_errno(written < 0 ? errno : EIO, path);
}

bool restrict_to_owner(const fs::path& path) { return ::chmod(path.c_str(), 0600) == 0; }

std::error_code replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return errno_code(errno);
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(APP_PLATFORM_LINUX)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return errno_code(errno);
#elif defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
  if (errno != ENOTSUP) return errno_code(errno);
#endif
  // Without an exclusive rename: a hard link fails on an existing target, and the old
  // name goes once the new one exists.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  // EPERM: no hard links here (FAT, or links to others' files forbidden). A check before
  // the rename is the best left; it only races with another writer of the same new name.
  if (errno != EPERM) return errno_code(errno);
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return errno_code(EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_code(errno);
  return {};
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: the rename itself already happened
  ::fsync(fd);
  ::close(fd);
}

void remove_file_quietly(const fs::path& path) { ::unlink(path.c_str()); }

std::string read_whole_file(const fs::path& path) {
  File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) throw_errno(errno, path);
  std::string out;
  char buf[65536];
  for (;;) {
    const int64_t n = read_some(file, buf, sizeof buf);
    if (n < 0) throw_errno(errno, path);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

RegularFile open_regular_file(const fs::path& path) {
  RegularFile r;
  r.file = File(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!r.file.is_open()) {
    r.error = errno_code(errno);
    return r;
  }
  struct stat st {};
  if (::fstat(r.file.native(), &st) != 0) {
    r.error = errno_code(errno);
  } else if (S_ISDIR(st.st_mode)) {
    r.outcome = OpenOutcome::kDirectory;
    r.error = errno_code(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    r.outcome = OpenOutcome::kNotRegular;
    r.kind = kind_of(st.st_mode);
  } else if (on_pseudo_file_system(r.file.native(), path)) {
    r.outcome = OpenOutcome::kNotRegular;
    r.kind = "特殊文件";
  } else {
    // Reads of a regular file never block; the flag only kept the open from waiting.
    ::fcntl(r.file.native(), F_SETFL, ::fcntl(r.file.native(), F_GETFL) & ~O_NONBLOCK);
    r.outcome = OpenOutcome::kOpened;
    r.size = static_cast<uint64_t>(st.st_size);
    return r;
  }
  r.file.close();
  return r;
}

int64_t read_some(const File& file, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(file.native(), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int64_t read_at(const File& file, uint64_t offset, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::pread(file.native(), buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void copy_file_times(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return;
#if defined(__APPLE__)
  const struct timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
#endif
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

std::optional<int64_t> modification_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtime);
}

}  // namespace app::platform
