#include "server/options.h"

#include <optional>

#include <gtest/gtest.h>

namespace server {
namespace {

struct PortCase {
  const char* env_port;
  std::vector<std::string> args;
  int port;
  int bridge_port;
  std::vector<std::string> warnings;
};

TEST(ResolveOptions, PortRules) {
  const PortCase cases[] = {
      {nullptr, {}, 18787, 8787, {}},
      {"19000", {"--port", "19100"}, 19100, 8787, {}},
      {"19000", {}, 19000, 8787, {}},
      {" 19000 ", {}, 19000, 8787, {}},
      {"", {}, 18787, 8787, {}},
      {"19000", {"--port", "abc"}, 19000, 8787, {"[server] WARN 忽略非法参数 --port 'abc'"}},
      {nullptr, {"--port", "abc"}, 18787, 8787, {"[server] WARN 忽略非法参数 --port 'abc'"}},
      {"19000", {"--port", "0"}, 19000, 8787, {}},
      {"19000", {"--port"}, 19000, 8787, {}},
      {nullptr, {"--port", "19100", "--port", "19200"}, 19100, 8787, {}},
      {nullptr,
       {"--port", "x", "--port", "19200"},
       18787,
       8787,
       {"[server] WARN 忽略非法参数 --port 'x'"}},
      {nullptr, {"--port", "70000"}, 18787, 8787, {"[server] WARN 忽略非法参数 --port '70000'"}},
      {nullptr, {"--bridge-port", "9000"}, 18787, 9000, {}},
      // Values of known flags are never taken for unknown arguments; everything else is.
      {nullptr,
       {"--port", "--verbose", "x", "--port=19100"},
       18787,
       8787,
       {"[server] WARN 忽略未知参数 'x'", "[server] WARN 忽略非法参数 --port '--verbose'"}},
      // The "=" form reads as the flag and its value.
      {"19000", {"--port=19100"}, 19100, 8787, {}},
      {nullptr, {"--bridge-port=9000", "--port=19100"}, 19100, 9000, {}},
      {nullptr, {"--port=abc"}, 18787, 8787, {"[server] WARN 忽略非法参数 --port 'abc'"}},
      {nullptr, {"--port="}, 18787, 8787, {"[server] WARN 忽略非法参数 --port ''"}},
      {nullptr, {"--port=19100", "--port", "19200"}, 19100, 8787, {}},
      {nullptr, {"--verbose=1"}, 18787, 8787, {"[server] WARN 忽略未知参数 '--verbose=1'"}},
      {nullptr,
       {"--bridge-port", "9.5", "--port", "19100"},
       19100,
       8787,
       {"[server] WARN 忽略非法参数 --bridge-port '9.5'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " env=" + (c.env_port ? c.env_port : "-"));
    ProcessOptions o = resolve_options(c.env_port, nullptr, c.args);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.bridge_port, c.bridge_port);
    EXPECT_EQ(o.warnings, c.warnings);
    EXPECT_FALSE(o.selftest_import);
  }
}

TEST(ResolveOptions, BadEnvironmentPortIsReported) {
  for (const char* bad : {"abc", "12x", "-1", "65536", "99999"}) {
    SCOPED_TRACE(bad);
    for (const char* variable : {"ZELVOR_PORT", "ZELVOR_BRIDGE_PORT", "ZELVOR_BRIDGE_WS_PORT"}) {
      const std::string name = variable;
      try {
        resolve_options(name == "ZELVOR_PORT" ? bad : nullptr,
                        name == "ZELVOR_BRIDGE_PORT" ? bad : nullptr, {},
                        name == "ZELVOR_BRIDGE_WS_PORT" ? bad : nullptr);
        ADD_FAILURE() << name << " accepted";
      } catch (const BadEnvironmentPort& e) {
        EXPECT_EQ(e.variable, name);
        EXPECT_EQ(e.value, bad);
      }
    }
  }
  // Help, version and the self-test still answer.
  EXPECT_TRUE(resolve_options("abc", nullptr, {"--help"}).help);
  EXPECT_TRUE(resolve_options("abc", nullptr, {"--version"}).version);
  EXPECT_EQ(resolve_options(nullptr, nullptr, {"--selftest-import", "app"}, "abc").selftest_import,
            "app");
}

TEST(ResolveOptions, WebSocketPortFromTheEnvironment) {
  EXPECT_EQ(resolve_options(nullptr, nullptr, {}).bridge_ws_port, 8788);
  EXPECT_EQ(resolve_options(nullptr, nullptr, {}, " 9788 ").bridge_ws_port, 9788);
  EXPECT_EQ(resolve_options(nullptr, nullptr, {}, "").bridge_ws_port, 8788);
  EXPECT_EQ(resolve_options(nullptr, nullptr, {}, "0").bridge_ws_port, 8788);
}

TEST(ResolveOptions, SelftestAnywhereTheFirstCounts) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {{"--selftest-import", "app"}, "app"},
      {{"--port", "1", "--selftest-import", "app"}, "app"},
      {{"--selftest-import=app.http"}, "app.http"},
      {{"--selftest-import", "app", "--selftest-import", "server"}, "app"},
      {{"--selftest-import"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(resolve_options(nullptr, nullptr, c.args).selftest_import, c.name);
  }
}

TEST(BindFailureReason, PermissionCodesNameAReservedPort) {
  for (const char* code : {"13", "10013", "EACCES", "PermissionError"}) {
    EXPECT_EQ(bind_failure_reason(code, 19000),
              std::string("端口 19000 被系统保留或拒绝绑定（错误 ") + code +
                  "）。Windows 上 netsh int ipv4 show excludedportrange protocol=tcp "
                  "可查看保留段；用 ZELVOR_PORT 或 --port 换一个端口即可绕开。");
  }
  const std::string in_use = bind_failure_reason("98", 19000);
  EXPECT_EQ(in_use.rfind("端口 19000 已被其它进程占用（错误 98）。", 0), 0u);
  EXPECT_NE(in_use.find("lsof -nP -iTCP:8787 -t"), std::string::npos);
}

}  // namespace
}  // namespace server
