#include "server/options.h"

#include "app/common/text.h"

namespace server {

namespace {

int env_port_value(const char* variable, const char* value, int fallback) {
  if (!value || app::trim(value).empty()) return fallback;
  long long n = 0;
  if (!app::parse_int(value, n) || n < 0 || n > 65535) throw BadEnvironmentPort{variable, value};
  return static_cast<int>(n);
}

void apply_flag(const std::vector<std::string>& args, const std::string& flag, int& port,
                std::vector<std::string>& warnings) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    if (i + 1 >= args.size()) return;
    long long n = 0;
    if (!app::parse_int(args[i + 1], n) || n < 0 || n > 65535)
      warnings.push_back("[server] WARN 忽略非法参数 " + flag + " '" + args[i + 1] + "'");
    else if (n != 0)
      port = static_cast<int>(n);
    return;
  }
}

}  // namespace

ProcessOptions resolve_options(const char* env_port, const char* env_bridge_port,
                               const std::vector<std::string>& args) {
  ProcessOptions o;
  o.port = env_port_value("ZELVOR_PORT", env_port, kDefaultPort);
  o.bridge_port = env_port_value("ZELVOR_BRIDGE_PORT", env_bridge_port, kDefaultBridgePort);
  apply_flag(args, "--port", o.port, o.warnings);
  apply_flag(args, "--bridge-port", o.bridge_port, o.warnings);
  if (args.size() >= 2 && args[0] == "--selftest-import") o.selftest_import = args[1];
  return o;
}

}  // namespace server
