// Benchmark support: child servers on loopback and a simple HTTP load client.
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace bench {

// A child process whose standard output is read until a line containing "READY",
// then drained in the background. Killed with SIGKILL when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Seconds from the start of the process to its READY line (negative: none came).
  double seconds_to_ready() const { return ready_seconds_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  double ready_seconds_ = -1;
  std::thread drain_;
};

// The loopback helpers the tests use (tests/support/loopback.cpp is compiled in).
using testsupport::connect_loopback;
using testsupport::free_port;
using testsupport::send_all;

// Sends `total` one-request connections ("GET /api/health") from `clients` threads;
// returns requests per second, or 0 if any request went unanswered.
double requests_per_second(int port, int clients, int total);

// Resident set size of a process in MiB (VmRSS).
double rss_mib(pid_t pid);

}  // namespace bench
