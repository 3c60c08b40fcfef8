// Benchmark support: child servers on loopback and a simple HTTP load client.
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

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

int free_port();

// A TCP connection to 127.0.0.1:`port` (close-on-exec), or -1 when refused.
int connect_loopback(int port);

// Sends all of `bytes`; false when the peer went away first.
bool send_all(int fd, const std::string& bytes);

// Sends `total` one-request connections ("GET /api/health") from `clients` threads;
// returns requests per second, or 0 if any request went unanswered.
double requests_per_second(int port, int clients, int total);

// Resident set size of a process in MiB (VmRSS).
double rss_mib(pid_t pid);

}  // namespace bench
