// Test support: start a real child process (the server, a test peer), read its
// standard output line by line, wait for a line, send signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace testsupport {

class ChildProcess {
 public:
  // Starts `argv` with the current environment plus `env` (a value of "\x01unset"
  // removes the variable). Standard output is captured; standard error is captured
  // too unless `inherit_stderr`. A Windows program (argv[0] ending in ".exe") runs under
  // Wine (APP_WINE, else /usr/lib/wine/wine64), the Windows program its only child.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
               bool inherit_stderr = true);
  ~ChildProcess();  // kills the child if still running

  // Waits until a stdout line contains `needle`; returns that line or nullopt on timeout
  // or when the child exited first.
  std::optional<std::string> wait_for_line(
      const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // All stdout lines seen so far.
  std::vector<std::string> lines();
  std::string stderr_text();
  // Waits for exit; returns the exit status, 128+signal when killed, nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void send_signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  void reader(int fd, bool is_stdout);

  pid_t pid_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string stderr_;
  bool stdout_closed_ = false;
  std::optional<int> status_;
  std::thread out_thread_, err_thread_;
};

// A "VmRSS" / "VmHWM" (peak) style field of /proc/{pid}/status in KiB; -1 when unreadable.
long proc_status_kib(pid_t pid, const std::string& field);

// A listening socket on a free 127.0.0.1 port, held until the object goes (for
// "port in use" cases).
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The folder of the Windows build (server.exe, text-toolkit.exe and their DLLs) when
// APP_TEST_WINDOWS_BUILD names one: the process-level tests then run against the Windows
// executables under Wine. Empty otherwise.
std::string windows_build_dir();

// Path of the built server executable: build/server, or server.exe of the Windows build.
std::string server_path();
// The server of this build (build/server) even when the tests run against a Windows build:
// the reference a Windows result is compared with.
std::string native_server_path();
// Path of the built text-toolkit CLI, or text-toolkit.exe of the Windows build.
std::string text_toolkit_path();

// The first executable "node" on PATH (execve() needs a path), else /usr/bin/node.
std::string node_path();

// A fresh empty temporary folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
