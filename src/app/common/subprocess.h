// Running a helper program to completion: argv as a vector (never a shell string), its
// standard output and standard error captured, a time-out after which it is killed.
#pragma once

#include <string>
#include <vector>

namespace app {

struct CommandResult {
  bool timed_out = false;  // the time-out passed; the child was killed
  int exit_code = -1;      // exit status, 128 + signal when killed by one
  std::string out;         // standard output as received
  std::string err;         // standard error as received (empty with `merge_output`)
};

struct CommandOptions {
  bool merge_output = false;  // standard error goes into `out` too, in the order written
  bool search_path = false;   // an argv[0] without "/" is looked up on PATH
};

// Runs argv[0] (a path, unless `search_path`) with the given arguments, standard input
// from /dev/null, and waits at most `timeout_seconds` (at least 1 ms, at most a year).
// Throws std::system_error when the program cannot be started (missing, not executable).
CommandResult run_command(const std::vector<std::string>& argv, double timeout_seconds,
                          const CommandOptions& options = {});

}  // namespace app
