#include "app/common/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "app/common/clock.h"
#include "app/common/error.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#ifdef __linux__
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

namespace app {
namespace fs = std::filesystem;

namespace {
std::mutex hook_mutex;
std::function<int(const char*, const char*)> rename_hook;

int do_rename(const char* from, const char* to) {
  std::function<int(const char*, const char*)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = rename_hook;
  }
  return hook ? hook(from, to) : ::rename(from, to);
}

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, std::string_view text, const std::string& name) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, name);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: the rename itself already happened
  ::fsync(fd);
  ::close(fd);
}

// The nanosecond clock of temporary names, strictly increasing within the process:
// two threads writing the same target in the same nanosecond must not share a temporary
// file (the process id alone tells only processes apart).
int64_t unique_clock_ns() {
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t prev = last.load();
  for (;;) {
    const int64_t next = now > prev ? now : prev + 1;
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

// Whether `name` is "{target}.{pid}.{clock}.tmp" of a writer process that no longer
// runs. Files of live processes (other threads, other programs) do not match.
bool is_stale_temp_name(std::string_view name) {
  if (name.size() < 4 || name.substr(name.size() - 4) != ".tmp") return false;
  std::string_view rest = name.substr(0, name.size() - 4);
  const size_t clock_dot = rest.rfind('.');
  if (clock_dot == std::string_view::npos) return false;
  const size_t pid_dot = rest.rfind('.', clock_dot - 1);
  if (clock_dot == 0 || pid_dot == std::string_view::npos || pid_dot == 0) return false;
  std::string_view pid_text = rest.substr(pid_dot + 1, clock_dot - pid_dot - 1);
  std::string_view clock_text = rest.substr(clock_dot + 1);
  auto digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(pid_text) || !digits(clock_text) || pid_text.size() > 9) return false;
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
  if (pid <= 0 || pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Folders this process has already cleaned. A writer killed mid-write leaves its
// temporary file behind; listing the folder after every write would make a batch that
// writes thousands of files into one folder quadratic, so each folder is listed once per
// process, on its first write, and the temporaries of every target found dead there go.
std::mutex cleaned_mutex;
std::unordered_set<std::string> cleaned_folders;

bool first_write_into(const fs::path& folder) {
  std::error_code ec;
  fs::path key = fs::absolute(folder.empty() ? fs::path(".") : folder, ec).lexically_normal();
  std::lock_guard lock(cleaned_mutex);
  // A process that writes into ever new folders (one per job) keeps a bounded set; a
  // folder forgotten this way is merely listed again.
  if (cleaned_folders.size() >= 10000) cleaned_folders.clear();
  return cleaned_folders.insert(key.string()).second;
}

void remove_stale_temp_files(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (is_stale_temp_name(it->path().filename().string())) ::unlink(it->path().c_str());
  }
}
}  // namespace

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

fs::path expand_home(std::string_view path) {
  if (path == "~") return home_dir();
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
    // The rest is appended as text: "~//x" stays under the home folder (joining a
    // path that starts with "/" would replace the home folder).
    std::string home = home_dir().string();
    while (!home.empty() && home.back() == '/') home.pop_back();
    return fs::path(home + std::string(path.substr(1)));
  }
  return fs::path(std::string(path));
}

fs::path absolute_user_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    throw AppError(ErrorCode::kInvalidInput, "路径含有空字符，无法使用");
  fs::path path = expand_home(text);
  if (!path.is_absolute())
    throw AppError(ErrorCode::kInvalidInput, "路径必须是绝对路径：" + std::string(text));
  return path;
}

void atomic_write_text(const fs::path& path, std::string_view text,
                       const AtomicWriteOptions& options) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) fs::create_directories(folder);

  std::string suffix = ".";
  suffix += std::to_string(::getpid());
  suffix += '.';
  suffix += std::to_string(unique_clock_ns());
  suffix += ".tmp";
  fs::path tmp = path;
  tmp += suffix;

  mode_t mode = options.mode ? static_cast<mode_t>(*options.mode) : 0644;
  struct TmpGuard {
    const fs::path& p;
    ~TmpGuard() { ::unlink(p.c_str()); }
  } guard{tmp};

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw_errno(errno, tmp.string());
  try {
    // The umask may have narrowed the mode further; a wanted mode is set exactly.
    if (options.mode) ::fchmod(fd, mode);
    write_all(fd, text, tmp.string());
    if (::fsync(fd) != 0) throw_errno(errno, tmp.string());
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_errno(errno, tmp.string());

  for (int attempt = 1;; ++attempt) {
    if (do_rename(tmp.c_str(), path.c_str()) == 0) break;
    int err = errno;
    if (attempt >= 5) throw_errno(err, path.string());
    sleep_for_seconds(0.05 * attempt);
  }
  sync_folder(folder);
  if (first_write_into(folder)) remove_stale_temp_files(folder);
}

FileReadError::FileReadError(int err, std::string text)
    : std::system_error(err, std::generic_category(), text), text_(std::move(text)) {}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

int RegularFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {
const char* special_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "文件夹";
  if (S_ISFIFO(mode)) return "命名管道";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "设备";
  if (S_ISSOCK(mode)) return "套接字";
  return "特殊文件";
}

[[noreturn]] void refuse_too_large(const fs::path& path, uint64_t size, uint64_t max_bytes) {
  throw FileReadError(EFBIG, "文件过大：" + path.string() + "（" + std::to_string(size) +
                                 " 字节，上限 " + std::to_string(max_bytes) + " 字节）");
}
}  // namespace

RegularFile open_regular_file(const fs::path& path, uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) throw FileReadError(err, "文件不存在：" + path.string());
    throw FileReadError(
        err, "无法读取文件：" + path.string() + "（" + std::generic_category().message(err) + "）");
  }
  RegularFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    throw FileReadError(
        err, "无法读取文件：" + path.string() + "（" + std::generic_category().message(err) + "）");
  }
  bool regular = S_ISREG(st.st_mode);
#ifdef __linux__
  struct statfs where {};
  regular = regular && ::fstatfs(fd, &where) == 0 && where.f_type != PROC_SUPER_MAGIC &&
            where.f_type != SYSFS_MAGIC;
#endif
  if (!regular) {
    const char* kind = S_ISREG(st.st_mode) ? "系统伪文件" : special_kind(st.st_mode);
    throw FileReadError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                        "不是普通文件（" + std::string(kind) + "）：" + path.string());
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes) refuse_too_large(path, size, max_bytes);
  // Reads block from here on (the flag only served the open).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return RegularFile(file.release(), size);
}

MappedFile::~MappedFile() {
  if (size_ > 0) ::munmap(const_cast<void*>(data_), static_cast<size_t>(size_));
}

std::unique_ptr<MappedFile> map_regular_file(const fs::path& path, uint64_t max_bytes) {
  RegularFile file = open_regular_file(path, max_bytes);
  if (file.size() == 0) return std::make_unique<MappedFile>(nullptr, 0);
  void* data =
      ::mmap(nullptr, static_cast<size_t>(file.size()), PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (data == MAP_FAILED) {
    const int err = errno;
    throw FileReadError(
        err, "无法读取文件：" + path.string() + "（" + std::generic_category().message(err) + "）");
  }
  return std::make_unique<MappedFile>(data, file.size());
}

std::string read_file_bytes(const fs::path& path, uint64_t max_bytes) {
  RegularFile file = open_regular_file(path, max_bytes);
  std::string out;
  out.reserve(static_cast<size_t>(file.size()));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw FileReadError(err, "无法读取文件：" + path.string() + "（" +
                                   std::generic_category().message(err) + "）");
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      refuse_too_large(path, out.size() + static_cast<size_t>(n), max_bytes);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void set_rename_hook(std::function<int(const char*, const char*)> hook) {
  std::lock_guard lock(hook_mutex);
  rename_hook = std::move(hook);
}

std::optional<fs::path> executable_dir() {
#if defined(__linux__)
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
#elif defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  std::error_code ec;
  auto exe = fs::canonical(buf.c_str(), ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
#else
  return std::nullopt;
#endif
}

}  // namespace app
