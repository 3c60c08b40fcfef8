#include <signal.h>
#include <unistd.h>

#include "app/platform/console.h"

namespace app::platform {
namespace {

void (*stop_callback)() = nullptr;

void on_signal(int) {
  if (stop_callback) stop_callback();
}

}  // namespace

void install_stop_handler(void (*on_stop)()) {
  stop_callback = on_stop;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A front end that closed its end of the log pipe must not kill the process.
  signal(SIGPIPE, SIG_IGN);
}

void use_utf8_standard_streams() {}

void exit_now(int status) { ::_exit(status); }

}  // namespace app::platform
