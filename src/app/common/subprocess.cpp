#include "app/common/subprocess.h"

#include "app/common/detail/child_signals.h"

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

extern char** environ;

namespace app {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe");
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

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, double timeout_seconds,
                          const CommandOptions& options) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "run_command");
  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.merge_output ? out.fd[1] : err.fd[1], 2);
  detail::ChildSignalDefaults attr;

  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawn_error =
      options.search_path
          ? ::posix_spawnp(&pid, copy[0].c_str(), &actions, attr.get(), args.data(), environ)
          : ::posix_spawn(&pid, copy[0].c_str(), &actions, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) throw std::system_error(spawn_error, std::generic_category(), argv[0]);
  out.close_end(1);
  err.close_end(1);
  if (options.merge_output) err.close_end(0);

  CommandResult result;
  using Clock = std::chrono::steady_clock;
  // A year is "no time-out" in practice; far longer waits would overflow the clock's
  // count and put the deadline in the past.
  constexpr double kLongestWaitSeconds = 365.0 * 24 * 3600;
  const double wait = !(timeout_seconds >= 0.001)             ? 0.001
                      : timeout_seconds > kLongestWaitSeconds ? kLongestWaitSeconds
                                                              : timeout_seconds;
  const auto deadline =
      Clock::now() + std::chrono::microseconds(static_cast<long long>(wait * 1e6));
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

}  // namespace app
