// Process settings resolved once at start: the API and bridge ports from the
// environment and the command line, and the diagnostic self-test mode.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace server {

inline constexpr int kDefaultPort = 18787;
inline constexpr int kDefaultBridgePort = 8787;

struct ProcessOptions {
  int port = kDefaultPort;
  int bridge_port = kDefaultBridgePort;
  std::optional<std::string> selftest_import;  // NAME of --selftest-import NAME
  std::vector<std::string> warnings;           // log lines to print once stdout is set up
};

// An environment port value that is not a whole number in 0..65535.
struct BadEnvironmentPort {
  std::string variable;
  std::string value;
};

// Reads ZELVOR_PORT / ZELVOR_BRIDGE_PORT (`env_port` / `env_bridge_port`, null when
// unset; blank counts as unset), then applies "--port N" and "--bridge-port N" from `args` (argv
// without the program name): the first occurrence counts, a value that is not a whole number
// in 1..65535 is ignored with a WARN line, 0 counts as not given, a flag with nothing after it is
// ignored silently. "--selftest-import NAME" counts only as the first two arguments. Throws
// BadEnvironmentPort for a bad environment value.
ProcessOptions resolve_options(const char* env_port, const char* env_bridge_port,
                               const std::vector<std::string>& args);

// The "[server] FATAL reason" text for a failed bind of the API port: permission
// errors ("13", "10013", "EACCES", "PermissionError") say the port is reserved or
// refused, every other code that another process holds it.
std::string bind_failure_reason(const std::string& code, int port);

}  // namespace server
