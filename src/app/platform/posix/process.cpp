#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "app/platform/process.h"

extern char** environ;

namespace app::platform {
namespace {

// Spawn attributes for helper programs: an empty signal mask and the default action for
// SIGPIPE, SIGINT and SIGTERM, whatever the server changed for itself.
class ChildSignalDefaults {
 public:
  ChildSignalDefaults() {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~ChildSignalDefaults() { posix_spawnattr_destroy(&attr_); }
  ChildSignalDefaults(const ChildSignalDefaults&) = delete;
  ChildSignalDefaults& operator=(const ChildSignalDefaults&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// A pipe whose ends are not inherited by other children started meanwhile.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
#if defined(APP_PLATFORM_LINUX)
    if (::pipe2(fd, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe");
#else
    // Without pipe2 another thread's spawn may inherit the ends between the two calls;
    // it closes them when it ends, so a read here sees the end of output late at worst.
    if (::pipe(fd) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    for (int f : fd) ::fcntl(f, F_SETFD, FD_CLOEXEC);
#endif
  }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

pid_t spawn(const std::vector<std::string>& argv, bool search_path, FileActions& actions) {
  ChildSignalDefaults attr;
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int err =
      search_path
          ? ::posix_spawnp(&pid, copy[0].c_str(), actions.get(), attr.get(), args.data(), environ)
          : ::posix_spawn(&pid, copy[0].c_str(), actions.get(), attr.get(), args.data(), environ);
  if (err != 0) throw std::system_error(err, std::generic_category(), argv[0]);
  return pid;
}

}  // namespace

long current_pid() { return static_cast<long>(::getpid()); }

bool process_has_ended(long pid) {
  if (pid <= 0 || pid == current_pid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

CapturedRun run_captured(const std::vector<std::string>& argv, double timeout_seconds,
                         const RunOptions& options) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "run_command");
  Pipe out, err;
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.fd[1], 1);
  posix_spawn_file_actions_adddup2(actions.get(), options.merge_output ? out.fd[1] : err.fd[1], 2);
  const pid_t pid = spawn(argv, options.search_path, actions);
  out.close_end(1);
  err.close_end(1);
  if (options.merge_output) err.close_end(0);

  CapturedRun result;
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::microseconds(static_cast<long long>(timeout_seconds * 1e6));
  // A merged run has only the output pipe: poll passes over the closed one (fd -1).
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = options.merge_output ? 1 : 2;
  char buf[16384];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // In slices of at most a minute: poll takes an int of milliseconds.
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60000)) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // A child that closed its output may still run: the time-out holds for its exit too.
  while (!result.timed_out) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exit_code = exit_code_of(status);
      return result;
    }
    if (done < 0 && errno != EINTR) return result;
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = exit_code_of(status);
  return result;
}

void launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "launch");
  FileActions actions;
  // Standard output is the front end's log: keep the launcher's chatter off it.
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  const pid_t pid = spawn(argv, true, actions);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void show_in_file_manager(const std::string& absolute_path_utf8) {
#if defined(__APPLE__)
  launch_detached({"open", absolute_path_utf8});
#else
  launch_detached({"xdg-open", absolute_path_utf8});
#endif
}

}  // namespace app::platform
