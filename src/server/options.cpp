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

std::string bind_failure_reason(const std::string& code, int port) {
  const std::string p = std::to_string(port);
  if (code == "10013" || code == "13" || code == "EACCES" || code == "PermissionError")
    return "端口 " + p + " 被系统保留或拒绝绑定（错误 " + code +
           "）。Windows 上 netsh int ipv4 show excludedportrange protocol=tcp "
           "可查看保留段；用 ZELVOR_PORT 或 --port 换一个端口即可绕开。";
  return "端口 " + p + " 已被其它进程占用（错误 " + code +
         "）。请先关闭残留的旧版后台进程后重试（Windows: taskkill /f /im server.exe；macOS: "
         "退出「Zelvor电商」App，或 lsof -nP -iTCP:8787 -t 拿到 PID 后 kill）。注意：8787/8788 是 "
         "UXP 插件写死的桥接端口，换 --port 只能绕开 API 端口，若 8787 也被占用仍会启动失败。";
}

}  // namespace server
