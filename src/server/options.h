// Process settings resolved once at start: the API and bridge ports from the
// environment and the command line, and the diagnostic self-test mode.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace server {

inline constexpr int kDefaultPort = 18787;
inline constexpr int kDefaultBridgePort = 8787;
// The plug-in only knows 8788; ZELVOR_BRIDGE_WS_PORT moves it for test suites only.
inline constexpr int kDefaultBridgeWsPort = 8788;

struct ProcessOptions {
  int port = kDefaultPort;
  int bridge_port = kDefaultBridgePort;
  int bridge_ws_port = kDefaultBridgeWsPort;
  std::optional<std::string> selftest_import;  // NAME of --selftest-import NAME
  bool help = false;                           // --help or -h: print usage_text() and end
  bool version = false;                        // --version: print version_text() and end
  std::vector<std::string> warnings;           // log lines to print once stdout is set up
};

// An environment port value that is not a whole number in 0..65535.
struct BadEnvironmentPort {
  std::string variable;
  std::string value;
};

// Reads ZELVOR_PORT / ZELVOR_BRIDGE_PORT / ZELVOR_BRIDGE_WS_PORT (`env_port`,
// `env_bridge_port`, `env_bridge_ws_port`; null when unset, blank counts as unset, a WebSocket
// port of 0 as unset), then applies "--port N" and "--bridge-port N" (or "--port=N") from
// `args` (argv without the program name): the first occurrence counts, a value that is not a
// whole number in 1..65535 is ignored with a WARN line, 0 counts as not given, a flag with
// nothing after it is ignored silently. "--selftest-import NAME" anywhere sets
// `selftest_import` (the first one counts). "--help", "-h" and "--version" anywhere set `help` /
// `version`; any other argument gets one WARN line naming it. Throws BadEnvironmentPort for a
// bad environment value, unless help, version or the self-test was asked for.
ProcessOptions resolve_options(const char* env_port, const char* env_bridge_port,
                               const std::vector<std::string>& args,
                               const char* env_bridge_ws_port = nullptr);

// What --help prints: flags, environment variables with their defaults, exit statuses and the
// application-data folder.
std::string usage_text();

// What --version prints: the product version and the runtime field of the start line.
std::string version_text();

// The last field of the start line: "runtime={compiler}-{version}/glibc-{version}".
std::string runtime_field();

// The "[server] FATAL reason" text for a failed bind of the API port: permission
// errors ("13", "10013", "EACCES", "PermissionError") say the port is reserved or
// refused, every other code that another process holds it.
std::string bind_failure_reason(const std::string& code, int port);

}  // namespace server
