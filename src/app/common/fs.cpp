#include "app/common/fs.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "app/common/clock.h"
#include "app/common/error.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"
#include "app/platform/process.h"

namespace app {
namespace fs = std::filesystem;

namespace {
// What every writer shares. Never destroyed: detached workers (a template batch) may still
// write while the process exits, after static destructors ran.
struct WriterState {
  std::mutex hook_mutex;
  std::function<int(const char*, const char*)> rename_hook;
  // Folders this process has already cleaned (see first_write_into).
  std::mutex cleaned_mutex;
  std::unordered_set<std::string> cleaned_folders;
};

WriterState& writers() {
  static WriterState* state = new WriterState;
  return *state;
}

std::error_code do_rename(const fs::path& from, const fs::path& to) {
  std::function<int(const char*, const char*)> hook;
  {
    std::lock_guard lock(writers().hook_mutex);
    hook = writers().rename_hook;
  }
  if (!hook) return platform::replace_file(from, to);
  if (hook(platform::path_to_utf8(from).c_str(), platform::path_to_utf8(to).c_str()) == 0)
    return {};
  return std::error_code(errno, std::generic_category());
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
  return platform::process_has_ended(std::stol(std::string(pid_text)));
}

// Folders this process has already cleaned. A writer killed mid-write leaves its
// temporary file behind; listing the folder after every write would make a batch that
// writes thousands of files into one folder quadratic, so each folder is listed once per
// process, on its first write, and the temporaries of every target found dead there go.

bool first_write_into(const fs::path& folder) {
  std::error_code ec;
  fs::path key = fs::absolute(folder.empty() ? fs::path(".") : folder, ec).lexically_normal();
  WriterState& w = writers();
  std::lock_guard lock(w.cleaned_mutex);
  // A process that writes into ever new folders (one per job) keeps a bounded set; a
  // folder forgotten this way is merely listed again.
  if (w.cleaned_folders.size() >= 10000) w.cleaned_folders.clear();
  return w.cleaned_folders.insert(platform::path_to_utf8(key)).second;
}

void remove_stale_temp_files(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (is_stale_temp_name(platform::path_to_utf8(it->path().filename())))
      platform::remove_file_quietly(it->path());
  }
}
}  // namespace

fs::path home_dir() { return platform::home_dir(); }

fs::path expand_home(std::string_view path) {
  if (path == "~") return home_dir();
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
    // The rest is appended as text: "~//x" stays under the home folder (joining a
    // path that starts with "/" would replace the home folder).
    std::string home = platform::path_to_utf8(home_dir());
    while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
    return platform::path_from_utf8(home + std::string(path.substr(1)));
  }
  return platform::path_from_utf8(path);
}

fs::path absolute_user_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    throw AppError(ErrorCode::kInvalidInput, "路径含有空字符，无法使用");
  fs::path path = expand_home(text);
  // A rooted path without a drive ("/Users/x", "\\tmp") counts on Windows too: it names one
  // folder of the current drive whatever the server's working folder is.
  if (!path.has_root_directory())

    throw AppError(ErrorCode::kInvalidInput, "路径必须是绝对路径：" + std::string(text));
  return path;
}

void atomic_write_text(const fs::path& path, std::string_view text,
                       const AtomicWriteOptions& options) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) fs::create_directories(folder);

  std::string suffix = ".";
  suffix += std::to_string(platform::current_pid());
  suffix += '.';
  suffix += std::to_string(unique_clock_ns());
  suffix += ".tmp";
  fs::path tmp = path;
  tmp += suffix;

  struct TmpGuard {
    const fs::path& p;
    ~TmpGuard() { platform::remove_file_quietly(p); }
  } guard{tmp};

  // Owner-only when the wanted mode grants nothing to group and others.
  const bool owner_only =
      options.mode &&
      (*options.mode & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
  platform::write_file_synced(tmp, text, owner_only);

  for (int attempt = 1;; ++attempt) {
    const std::error_code err = do_rename(tmp, path);
    if (!err) break;
    if (attempt >= 5) throw std::system_error(err, platform::path_to_utf8(path));
    sleep_for_seconds(0.05 * attempt);
  }
  platform::sync_folder(folder);
  if (first_write_into(folder)) remove_stale_temp_files(folder);
}

FileReadError::FileReadError(int err, std::string text)
    : std::system_error(err, std::generic_category(), text), text_(std::move(text)) {}

namespace {
[[noreturn]] void refuse_too_large(const fs::path& path, uint64_t size, uint64_t max_bytes) {
  throw FileReadError(EFBIG, "文件过大：" + platform::path_to_utf8(path) + "（" +
                                 std::to_string(size) + " 字节，上限 " + std::to_string(max_bytes) +
                                 " 字节）");
}

[[noreturn]] void refuse_unreadable(const fs::path& path, const std::error_code& error) {
  throw FileReadError(error.value(), "无法读取文件：" + platform::path_to_utf8(path) + "（" +
                                         error.message() + "）");
}
}  // namespace

OpenedFile open_file_for_reading(const fs::path& path, uint64_t max_bytes) {
  platform::RegularFile opened = platform::open_regular_file(path);
  const std::string name = platform::path_to_utf8(path);
  switch (opened.outcome) {
    case platform::OpenOutcome::kOpened:
      break;
    case platform::OpenOutcome::kDirectory:
      throw FileReadError(EISDIR, "不是普通文件（文件夹）：" + name);
    case platform::OpenOutcome::kNotRegular:
      throw FileReadError(EINVAL, "不是普通文件（" + opened.kind + "）：" + name);
    case platform::OpenOutcome::kMissing:
      if (opened.error == std::errc::no_such_file_or_directory)
        throw FileReadError(ENOENT, "文件不存在：" + name);
      refuse_unreadable(path, opened.error);
  }
  if (opened.size > max_bytes) refuse_too_large(path, opened.size, max_bytes);
  return {std::move(opened.file), opened.size};
}

std::string read_file_bytes(const fs::path& path, uint64_t max_bytes) {
  OpenedFile opened = open_file_for_reading(path, max_bytes);
  std::string out;
  out.reserve(static_cast<size_t>(opened.size));
  char buf[65536];
  for (;;) {
    const int64_t n = platform::read_some(opened.file, buf, sizeof buf);
    if (n < 0) refuse_unreadable(path, std::error_code(errno, std::generic_category()));
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      refuse_too_large(path, out.size() + static_cast<size_t>(n), max_bytes);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void copy_opened_file(OpenedFile& from, const fs::path& from_path, const fs::path& to,
                      uint64_t max_bytes) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(platform::open_c_stream(to, "wb"),
                                                      &std::fclose);
  if (!out) throw std::system_error(errno, std::generic_category(), platform::path_to_utf8(to));
  std::vector<char> buf(1 << 20);
  uint64_t copied = 0;
  for (;;) {
    const int64_t n = platform::read_some(from.file, buf.data(), buf.size());
    if (n < 0) refuse_unreadable(from_path, std::error_code(errno, std::generic_category()));
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    if (copied > max_bytes) refuse_too_large(from_path, copied, max_bytes);
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n))
      throw std::system_error(errno, std::generic_category(), platform::path_to_utf8(to));
  }
  if (std::fclose(out.release()) != 0)
    throw std::system_error(errno, std::generic_category(), platform::path_to_utf8(to));
}

void copy_regular_file(const fs::path& from, const fs::path& to, uint64_t max_bytes) {
  OpenedFile opened = open_file_for_reading(from, max_bytes);
  copy_opened_file(opened, from, to, max_bytes);
}

void set_rename_hook(std::function<int(const char*, const char*)> hook) {
  std::lock_guard lock(writers().hook_mutex);
  writers().rename_hook = std::move(hook);
}

std::optional<fs::path> executable_dir() {
  auto exe = platform::executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

}  // namespace app
