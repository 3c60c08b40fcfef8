// Processes at the operating-system boundary: this process's id, whether another one
// still runs, running a helper program to completion with its output captured and a
// kill on time-out, and starting a program without waiting for it. Programs are always
// given an argument vector, never a shell string.
#pragma once

#include <string>
#include <vector>

namespace app::platform {

// This process's id.
long current_pid();

// Whether a process with this id is known to have ended (false when it runs, or when
// the system cannot say).
bool process_has_ended(long pid);

struct CapturedRun {
  bool timed_out = false;  // the time-out passed; the child (and on Windows its children) killed
  int exit_code = -1;      // exit status; on POSIX 128 + signal when killed by one
  std::string out;         // standard output as received
  std::string err;         // standard error as received (empty with `merge_output`)
};

struct RunOptions {
  bool merge_output = false;  // standard error goes into `out` too, in the order written
  bool search_path = false;   // an argv[0] without a folder is looked up on PATH
};

// Runs argv[0] with the given arguments, standard input empty, and waits at most
// `timeout_seconds` (already clamped by the caller to a sane range). On Windows the
// child runs in a job object that the kill ends whole. Throws std::system_error when
// the program cannot be started (missing, not executable).
CapturedRun run_captured(const std::vector<std::string>& argv, double timeout_seconds,
                         const RunOptions& options);

// Starts argv[0] (looked up on PATH) with standard input and output pointed at nothing,
// without waiting; the child is reaped in the background and its status ignored.
// Throws std::system_error when it cannot be started.
void launch_detached(const std::vector<std::string>& argv);

// Shows a file or folder in the system's file manager: the shell's default action on
// Windows, "open" on macOS, "xdg-open" elsewhere; does not wait. Throws
// std::system_error when the launcher cannot be started.
void show_in_file_manager(const std::string& absolute_path_utf8);

}  // namespace app::platform
