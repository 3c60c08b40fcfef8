#include "app/common/app_data.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>

#include "app/common/detail/child_signals.h"
#include "app/common/fs.h"
#include "app/common/text.h"

extern char** environ;

namespace app {
namespace fs = std::filesystem;

fs::path app_data_dir() {
  if (const char* env = std::getenv("ZELVOR_APP_DATA_DIR")) {
    std::string value = trim(env);
    if (!value.empty()) return expand_home(value);
  }
#ifdef __APPLE__
  return home_dir() / "Library" / "Application Support" / std::string(APP_NAME);
#else
  return home_dir() / ".config" / std::string(APP_NAME);
#endif
}

namespace {

std::string local_stamp(const Clock& clock) {
  std::time_t t = static_cast<std::time_t>(clock.wall());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Renames without replacing an existing target; EEXIST when the target exists.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing target.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

fs::path quarantine_corrupt(const fs::path& path, const Clock& clock) {
  const std::string base = path.filename().string() + ".corrupt-" + local_stamp(clock);
  for (int n = 0; n < 1000; ++n) {
    fs::path target = path.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
    if (rename_no_replace(path, target) == 0) return target;
    if (errno != EEXIST) break;
  }
  return path;
}

void open_in_explorer(const fs::path& path) {
#ifdef __APPLE__
  const char* launcher = "open";
#else
  const char* launcher = "xdg-open";
#endif
  // An absolute path can never be taken for an option of the launcher.
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  std::string arg = (ec ? path : absolute).string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is the front end's log: keep the launcher's chatter off it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  detail::ChildSignalDefaults attr;

  std::string prog = launcher;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, launcher, &actions, attr.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw std::system_error(err, std::generic_category(), launcher);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace app
