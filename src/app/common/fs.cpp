#include "app/common/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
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

#if defined(__APPLE__)
#include <mach-o/dyld.h>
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

std::string read_file_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, path.string());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_errno(err, path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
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
