#include "app/common/subprocess.h"

#include "app/platform/process.h"

namespace app {

CommandResult run_command(const std::vector<std::string>& argv, double timeout_seconds,
                          const CommandOptions& options) {
  // A year is "no time-out" in practice; far longer waits would overflow the clock's
  // count and put the deadline in the past.
  constexpr double kLongestWaitSeconds = 365.0 * 24 * 3600;
  const double wait = !(timeout_seconds >= 0.001)             ? 0.001
                      : timeout_seconds > kLongestWaitSeconds ? kLongestWaitSeconds
                                                              : timeout_seconds;
  platform::CapturedRun run = platform::run_captured(
      argv, wait, {.merge_output = options.merge_output, .search_path = options.search_path});
  return {run.timed_out, run.exit_code, std::move(run.out), std::move(run.err)};
}

}  // namespace app
