// The process contract through the real executable: start-up lines and their order,
// exit statuses, signals, the self-test mode and the frame rules over real sockets.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "server/selftest.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/server_process.h"

namespace {
using testsupport::ChildProcess;
using testsupport::HeldPort;
using testsupport::ServerProcess;
namespace fs = std::filesystem;

const char* kVersionBody = R"({"ok":true,"version":"0.10.9"})";

// The server with `env` over free bridge ports (the API port and data folder are
// the caller's).
ChildProcess run_server(const std::vector<std::string>& args,
                        std::map<std::string, std::string> env) {
  env.emplace("ZELVOR_BRIDGE_PORT", std::to_string(testsupport::free_port()));
  env.emplace("ZELVOR_BRIDGE_WS_PORT", std::to_string(testsupport::free_port()));
  std::vector<std::string> argv = {testsupport::server_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess(argv, env, false);
}

// Standard-output lines of the "[server]" source.
std::vector<std::string> server_lines(ChildProcess& p) {
  std::vector<std::string> out;
  for (auto& l : p.lines())
    if (l.rfind("[server] ", 0) == 0) out.push_back(l);
  return out;
}

bool port_accepts(int port) {
  int fd = testsupport::connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(Startup, LinesInOrderThenReady) {
  HeldPort bridge_port;  // the bridge cannot come up: REST-only mode
  ServerProcess server({.env = {{"ZELVOR_BRIDGE_PORT", std::to_string(bridge_port.port())}}});
  auto lines = server_lines(server.process());
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("[server] Bridge init failed: ", 0), 0u);
  const std::string start =
      "[server] Zelvor backend v0.10.9 starting port=" + std::to_string(server.port()) +
      " bridge_port=" + std::to_string(bridge_port.port()) + " pid=";
  EXPECT_EQ(lines[1].rfind(start, 0), 0u) << lines[1];
  // Under Wine the program has a Windows process id of its own, not the launcher's.
  if (testsupport::windows_build_dir().empty()) {
    EXPECT_EQ(lines[1].rfind(start + std::to_string(server.process().pid()) + " runtime=", 0), 0u)
        << lines[1];
  }
  const std::string error = lines[0].substr(std::string("[server] Bridge init failed: ").size());
  // The failed half names its port.
  EXPECT_EQ(error, "HTTP 桥接端口 " + std::to_string(bridge_port.port()) +
                       " 绑定失败: Address already in use");
  EXPECT_EQ(lines[2], "[server] WARN bridge_init_failed " + error + " — 继续启动 REST-only 模式");
  EXPECT_EQ(lines[3], "[server] WARN PS 桥接不可用：需要 Photoshop 联动的功能将不可用");
  EXPECT_EQ(lines[4], "[server] READY port=" + std::to_string(server.port()) + " version=0.10.9");
  // The ready line promises a bound socket.
  EXPECT_EQ(server.request("GET", "/api/health").body, kVersionBody);
}

#ifdef __linux__
// The start stays light: the network library and the neural-network runtime (and with it
// every model) are opened on first use, never on the way to READY nor by a health check.
TEST(Startup, NetworkAndModelLibrariesAreNotLoadedByTheStart) {
  if (!testsupport::windows_build_dir().empty()) GTEST_SKIP() << "the maps of a Linux process";
  ServerProcess server;
  ASSERT_EQ(server.request("GET", "/api/health").body, kVersionBody);
  std::ifstream maps("/proc/" + std::to_string(server.process().pid()) + "/maps");
  ASSERT_TRUE(maps.good());
  size_t lines = 0;
  for (std::string line; std::getline(maps, line); ++lines) {
    EXPECT_EQ(line.find("onnxruntime"), std::string::npos) << line;
    EXPECT_EQ(line.find("libcurl"), std::string::npos) << line;
  }
  EXPECT_GT(lines, 5u);  // the map was read at all
}
#endif

TEST(Startup, FlagsOverEnvironment) {
  struct Case {
    std::vector<std::string> args;
    bool flag_wins;
    bool warns;
  };
  const int env_port = testsupport::free_port();
  const int flag_port = testsupport::free_port();
  const Case cases[] = {
      {{"--port", std::to_string(flag_port)}, true, false},
      {{"--port", "abc"}, false, true},
      {{"--port", "0"}, false, false},
      {{"--bridge-port", "9000", "--port"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ServerProcess server({.args = c.args, .env = {{"ZELVOR_PORT", std::to_string(env_port)}}});
    EXPECT_EQ(server.port(), c.flag_wins ? flag_port : env_port);
    EXPECT_EQ(server.request("GET", "/api/health").status, 200);
    EXPECT_EQ(server.process()
                  .wait_for_line("WARN 忽略非法参数 --port 'abc'", std::chrono::milliseconds(0))
                  .has_value(),
              c.warns);
  }
  const std::string bridge_port = std::to_string(testsupport::free_port());
  ServerProcess bridge({.args = {"--bridge-port", bridge_port}});
  EXPECT_TRUE(bridge.process().wait_for_line(" bridge_port=" + bridge_port + " pid="));
  // The bridge's HTTP endpoint really listens there (the environment named another port).
  EXPECT_TRUE(port_accepts(std::stoi(bridge_port)));
}

TEST(Startup, BadEnvironmentPortEndsBeforeTheStartLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"ZELVOR_PORT", "abc"},
      {"ZELVOR_BRIDGE_PORT", "99999"},
      {"ZELVOR_BRIDGE_WS_PORT", "abc"},
      {"ZELVOR_BRIDGE_WS_PORT", "99999"},
  };
  for (const auto& [variable, value] : cases) {
    SCOPED_TRACE(std::string(variable) + "=" + value);
    testsupport::TempDir data;
    auto p = run_server({}, {{"ZELVOR_APP_DATA_DIR", data.path() + "/d"}, {variable, value}});
    EXPECT_EQ(p.wait_exit(), 4);
    EXPECT_EQ(p.lines(),
              std::vector<std::string>{std::string("[server] FATAL invalid_env_port ") + variable +
                                       "='" + value + "' 不是 0-65535 之间的整数，无法启动"});
    EXPECT_FALSE(fs::exists(data.path() + "/d"));
  }
}

TEST(Startup, PortInUseEndsWithStatus3) {
  HeldPort api;
  const std::string port = std::to_string(api.port());
  testsupport::TempDir data;
  auto p = run_server({}, {{"ZELVOR_PORT", port}, {"ZELVOR_APP_DATA_DIR", data.path()}});
  EXPECT_EQ(p.wait_exit(), 3);
  auto lines = server_lines(p);
  ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
  const size_t n = lines.size();
  size_t start = 0;
  while (start < n && lines[start].find(" starting port=" + port + " ") == std::string::npos)
    ++start;
  EXPECT_LT(start, n - 2);  // the start line comes before the two FATAL lines
  // The system's own error number: EADDRINUSE, or WSAEADDRINUSE on Windows.
  const std::string code = testsupport::windows_build_dir().empty() ? "98" : "10048";
  EXPECT_EQ(lines[n - 2], "[server] FATAL bind_failed code=" + code + " port=" + port +
                              " msg=Address already in use");
  EXPECT_EQ(
      lines[n - 1].rfind(
          "[server] FATAL reason 端口 " + port + " 已被其它进程占用（错误 " + code + "）。", 0),
      0u);
  for (const auto& l : p.lines()) EXPECT_EQ(l.find("READY"), std::string::npos);
}

TEST(Startup, UnusableDataDirectoryIsAClearErrorNotACrash) {
  testsupport::TempDir data;
  const std::string file = data.path() + "/file";
  std::ofstream(file) << "x";
  // The folder itself, or a folder above it, is a file.
  for (const std::string& dir : {file + "/sub", file}) {
    SCOPED_TRACE(dir);
    auto p = run_server({}, {{"ZELVOR_PORT", std::to_string(testsupport::free_port())},
                             {"ZELVOR_APP_DATA_DIR", dir}});
    EXPECT_EQ(p.wait_exit(), 4);
    EXPECT_EQ(p.lines(),
              (std::vector<std::string>{
                  "[server] FATAL app_data_unusable 应用数据目录 " + dir + " 无法创建：" + file +
                  " 是一个文件，不是文件夹。请移走它，或用 ZELVOR_APP_DATA_DIR 指定别的文件夹"}));
    EXPECT_EQ(p.stderr_text(), "");  // no trace: nothing crashed
  }
}

TEST(Startup, HelpAndVersionEndBeforeAnythingIsBoundOrWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--help"}, "用法：server [--port N] [--bridge-port N]"},
      {{"-h"}, "用法：server [--port N] [--bridge-port N]"},
      {{"--port", "19100", "--help"}, "用法：server [--port N] [--bridge-port N]"},
      {{"--version"}, "server 0.10.9 runtime="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Held ports: a process that tried to bind them would end with status 3 or report a
    // failed bridge; a bad environment port would end with status 4.
    HeldPort api, bridge, ws;
    testsupport::TempDir home;
    auto p = run_server(c.args, {{"HOME", home.path()},
                                 {"ZELVOR_APP_DATA_DIR", home.path() + "/data"},
                                 {"ZELVOR_PORT", std::to_string(api.port())},
                                 {"ZELVOR_BRIDGE_PORT", std::to_string(bridge.port())},
                                 {"ZELVOR_BRIDGE_WS_PORT", std::to_string(ws.port())}});
    EXPECT_EQ(p.wait_exit(), 0);
    auto lines = p.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(c.first_line, 0), 0u) << lines[0];
    EXPECT_TRUE(server_lines(p).empty()) << ::testing::PrintToString(lines);
    EXPECT_TRUE(fs::is_empty(home.path()));  // no data folder, no settings file
  }
  // The help names every flag and the data folder it would use.
  testsupport::TempDir home;
  auto p = run_server({"--help"}, {{"ZELVOR_APP_DATA_DIR", home.path() + "/d"}});
  EXPECT_EQ(p.wait_exit(), 0);
  std::string text;
  for (const auto& l : p.lines()) text += l + "\n";
  for (const std::string& needle : std::vector<std::string>{
           "--port N", "--bridge-port N", "--selftest-import NAME", "--version", "ZELVOR_PORT ",
           "默认 18787", "ZELVOR_APP_DATA_DIR", "OMBRIX_MODELS_FILE", "  3  API 端口绑定失败",
           "应用数据目录：" + home.path() + "/d\n"})
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  EXPECT_FALSE(fs::exists(home.path() + "/d"));
}

TEST(Startup, UnknownArgumentsWarnAndTheStartGoesOn) {
  ServerProcess server({.args = {"--prot", "19000", "--verbose"}});
  auto lines = server_lines(server.process());
  for (const char* arg : {"--prot", "19000", "--verbose"})
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string("[server] WARN 忽略未知参数 '") + arg + "'"),
              lines.end())
        << arg << ::testing::PrintToString(lines);
  EXPECT_EQ(server.request("GET", "/api/health").body, kVersionBody);
}

TEST(Startup, DataDirectoryIsCreatedAndTildeExpanded) {
  testsupport::TempDir home;
  ServerProcess server({.env = {{"HOME", home.path()}, {"ZELVOR_APP_DATA_DIR", " ~/dev-data/x "}}});
  EXPECT_TRUE(fs::is_directory(home.path() + "/dev-data/x"));
}

TEST(Shutdown, InterruptEndsWithStatus0) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ServerProcess server;
    server.process().send_signal(sig);
    EXPECT_EQ(server.process().wait_exit(), 0);
    EXPECT_EQ(server.process().lines().back(), "[server] Shut down.");
    EXPECT_FALSE(port_accepts(server.port()));
  }
}

TEST(Shutdown, InterruptWithARequestInFlight) {
  ServerProcess server;
  // A client that sent half a request holds a request thread; it must not keep the
  // process alive.
  int fd = testsupport::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_GT(::send(fd, "GET /api/health HTTP/1.1\r\n", 26, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.process().send_signal(SIGINT);
  EXPECT_EQ(server.process().wait_exit(std::chrono::seconds(3)), 0);
  ::close(fd);
}

TEST(SelftestImport, AnswersOkAndBindsAndWritesNothing) {
  // Every component, alone and with port flags beside it (which once started a server).
  std::vector<std::vector<std::string>> runs;
  for (const auto& c : server::selftest_components()) runs.push_back({"--selftest-import", c.name});
  runs.push_back({"--port", "0", "--selftest-import", "app"});
  runs.push_back({"--selftest-import=server", "--port=19100"});
  for (const auto& args : runs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Held ports: binding any of them would fail and say so; home and data folder stay
    // empty.
    HeldPort api, bridge, ws;
    testsupport::TempDir home;
    auto p = run_server(args, {{"HOME", home.path()},
                               {"ZELVOR_APP_DATA_DIR", home.path() + "/data"},
                               {"ZELVOR_PORT", std::to_string(api.port())},
                               {"ZELVOR_BRIDGE_PORT", std::to_string(bridge.port())},
                               {"ZELVOR_BRIDGE_WS_PORT", std::to_string(ws.port())}});
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.stderr_text();
    EXPECT_EQ(p.lines(), std::vector<std::string>{"OK"});
    // The ONNX Runtime library itself records a device id under ~/.cache when it loads;
    // nothing else may appear.
    if (args[1] == "app.batch_cutout")
      fs::remove_all(home.path() + "/.cache/Microsoft/DeveloperTools/.onnxruntime");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(home.path()))
      if (!e.is_directory()) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_FALSE(fs::exists(home.path() + "/data"));
  }
}

TEST(SelftestImport, UnknownNameFails) {
  for (const char* name : {"app.nothing", "", "app.bridge.x"}) {
    SCOPED_TRACE(name);
    testsupport::TempDir data;
    auto p = run_server({"--selftest-import", name}, {{"ZELVOR_APP_DATA_DIR", data.path()}});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(p.lines().back().rfind(std::string("FAIL ") + name + ": ", 0), 0u)
        << p.lines().back();
  }
}

// ---- frame rules over a real socket -------------------------------------------------

struct FrameCase {
  const char* name;
  std::string request;  // raw, "{port}" replaced
  int status;
  std::string body;  // exact; "*" = anything
  std::string log;   // expected "[api] ..." line
};

TEST(Frame, RulesInOrder) {
  ServerProcess server({.env = {{"ZELVOR_ALLOWED_ORIGIN", "http://front.test"}}});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string end = "Connection: close\r\n\r\n";
  const std::string refused_origin = R"({"error":"拒绝访问：请求来源不是本应用的前端"})";
  const std::string refused_host = R"({"error":"拒绝访问：请求的主机名不是本机地址"})";
  const FrameCase cases[] = {
      {"health", "GET /api/health HTTP/1.1\r\n" + host + end, 200, kVersionBody,
       "[api] \"GET /api/health HTTP/1.1\" 200 -"},
      {"trailing slashes", "GET /api/health// HTTP/1.1\r\n" + host + end, 200, kVersionBody,
       "[api] \"GET /api/health// HTTP/1.1\" 200 -"},
      {"query ignored", "GET /api/health/?a=1&b HTTP/1.1\r\n" + host + end, 200, kVersionBody, ""},
      {"HTTP/1.0 without Host", "GET /api/health HTTP/1.0\r\n\r\n", 200, kVersionBody,
       "[api] \"GET /api/health HTTP/1.0\" 200 -"},
      {"POST to a GET route",
       "POST /api/health HTTP/1.1\r\n" + host + "Content-Length: 2\r\n" + end + "{}", 404,
       R"({"error":"not found"})", "[api] \"POST /api/health HTTP/1.1\" 404 -"},
      {"body that is not JSON",
       "POST /api/auth/login HTTP/1.1\r\n" + host + "Content-Length: 8\r\n" + end + "not json", 500,
       R"({"error":"请求内容不是有效的 JSON，请检查发送的内容（第 1 行第 2 列：syntax error while )"
       R"(parsing value - invalid literal）"})",
       ""},
      {"case-sensitive path", "GET /api/Health HTTP/1.1\r\n" + host + end, 404,
       R"({"error":"not found"})", ""},
      {"unknown route", "GET /api/nothing HTTP/1.1\r\n" + host + end, 404,
       R"({"error":"not found"})", ""},
      {"PUT", "PUT /api/health HTTP/1.1\r\n" + host + end, 501,
       R"({"error":"不支持的请求方法：PUT"})", "[api] \"PUT /api/health HTTP/1.1\" 501 -"},
      {"DELETE unknown path", "DELETE /x HTTP/1.1\r\n" + host + end, 501, "*", ""},
      {"allowed origin",
       "GET /api/health HTTP/1.1\r\n" + host + "Origin: http://front.test\r\n" + end, 200,
       kVersionBody, ""},
      {"foreign origin",
       "GET /api/health HTTP/1.1\r\n" + host + "Origin: http://evil.test\r\n" + end, 403,
       refused_origin, "[api] \"GET /api/health HTTP/1.1\" 403 -"},
      {"foreign origin before 501", "PUT /x HTTP/1.1\r\n" + host + "Origin: null\r\n" + end, 403,
       refused_origin, ""},
      {"foreign origin preflight",
       "OPTIONS /api/health HTTP/1.1\r\n" + host + "Origin: http://evil.test\r\n" + end, 403,
       refused_origin, ""},
      {"rebound host name", "GET /api/health HTTP/1.1\r\nHost: evil.test:18787\r\n" + end, 403,
       refused_host, ""},
      {"look-alike host", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1.evil.test\r\n" + end, 403,
       refused_host, ""},
      {"localhost", "GET /api/health HTTP/1.1\r\nHost: LOCALHOST:1\r\n" + end, 200, kVersionBody,
       ""},
      {"IPv6 loopback", "GET /api/health HTTP/1.1\r\nHost: [::1]:18787\r\n" + end, 200,
       kVersionBody, ""},
      {"absolute-form target", "GET http://127.0.0.1:1/api/health/ HTTP/1.1\r\n" + host + end, 200,
       kVersionBody, "[api] \"GET http://127.0.0.1:1/api/health/ HTTP/1.1\" 200 -"},
      {"absolute-form foreign host", "GET http://evil.test/api/health HTTP/1.1\r\n" + host + end,
       403, refused_host, ""},
      {"malformed", "GARBAGE\r\n\r\n", 400, "*", "[api] bad method"},
      {"body over the limit",
       "POST /api/health HTTP/1.1\r\n" + host + "Content-Length: 70000000\r\n" + end, 413,
       R"({"error":"请求内容过大：上限为 64 MiB"})", "[api] body limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = testsupport::send_raw(server.port(), c.request);
    EXPECT_EQ(reply.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(reply.headers["access-control-allow-origin"], "http://front.test");
    EXPECT_EQ(reply.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(reply.headers["content-length"], std::to_string(reply.body.size()));
    if (!c.log.empty()) {
      EXPECT_TRUE(server.process().wait_for_line(c.log, std::chrono::seconds(2))) << c.log;
    }
  }
}

TEST(Frame, PreflightOnAnyPath) {
  ServerProcess server;
  for (const char* path : {"/api/health", "/no/such/route"}) {
    SCOPED_TRACE(path);
    auto reply = server.request("OPTIONS", path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.headers["access-control-allow-origin"], "http://localhost:5173");
    EXPECT_EQ(reply.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
    EXPECT_EQ(reply.headers["access-control-allow-headers"], "Content-Type, Authorization");
  }
}

TEST(Frame, ExactHeadersOfAJsonAnswer) {
  ServerProcess server;
  auto reply = server.request("GET", "/api/health");
  const std::string raw_head = reply.raw.substr(0, reply.raw.find("\r\n\r\n"));
  EXPECT_EQ(raw_head,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Access-Control-Allow-Origin: http://localhost:5173\r\n"
            "Content-Length: 30\r\n"
            "Connection: close");
}

// ---- settings repair at start-up ----------------------------------------------------

TEST(ConfigRepair, DamagedFilesAreMovedAsideAtStartup) {
  struct Case {
    const char* name;
    std::string content;
    std::string message_start;
  };
  const Case cases[] = {
      {"empty", "",
       "config.ini 内容损坏（空文件或含 NUL 字节，通常是上次写入被强行打断），已备份为 "
       "config.ini.corrupt-"},
      {"zero bytes", std::string(512, '\0'), "config.ini 内容损坏（空文件或含 NUL 字节"},
      {"not INI", "garbage without structure\n", "config.ini 解析失败（syntax: "},
      {"not UTF-8", "[settings]\nsession_token = \xff\xfe\n", "config.ini 解析失败（encoding: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir data;
    std::ofstream(data.path() + "/config.ini", std::ios::binary) << c.content;
    ServerProcess server({.data_dir = data.path()});
    auto line =
        server.process().wait_for_line("[server] WARN config_repaired ", std::chrono::seconds(0));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("[server] WARN config_repaired " + c.message_start, 0), 0u) << *line;
    EXPECT_NE(line->find("并使用默认配置"), std::string::npos);
    EXPECT_FALSE(fs::exists(data.path() + "/config.ini"));
    int backups = 0;
    for (auto& e : fs::directory_iterator(data.path()))
      if (e.path().filename().string().rfind("config.ini.corrupt-", 0) == 0) ++backups;
    EXPECT_EQ(backups, 1);
    EXPECT_EQ(server.request("GET", "/api/health").status, 200);
  }
}

TEST(ConfigRepair, FifoOrHugeSettingsFilesNeitherHangNorGrowTheStart) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string message_start;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "config.ini 不是普通文件（命名管道），已备份为 config.ini.corrupt-"},
      {"1 GiB", [](const std::string& p) { fs::resize_file((std::ofstream(p), p), 1ull << 30); },
       "config.ini 过大（1073741824 字节，设置文件上限为 1024 KiB），已备份为 config.ini.corrupt-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir data;
    c.make(data.path() + "/config.ini");
    // The constructor waits for the ready line: a blocking open would never print it.
    ServerProcess server({.data_dir = data.path()});
    ASSERT_TRUE(server.ready());
    auto line =
        server.process().wait_for_line("[server] WARN config_repaired ", std::chrono::seconds(0));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("[server] WARN config_repaired " + c.message_start, 0), 0u) << *line;
    // Reading the whole 1 GiB file would have taken a GiB of memory before the ready line.
    EXPECT_LT(testsupport::proc_status_kib(server.process().pid(), "VmHWM"), 64 * 1024);
    EXPECT_EQ(server.request("GET", "/api/health").status, 200);
  }
}

TEST(ConfigRepair, ReadOnlySettingsFolderSaysTheBackupFailed) {
  testsupport::TempDir data;
  std::ofstream(data.path() + "/config.ini") << "garbage without structure\n";
  fs::permissions(data.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  // Root may rename in any folder, so as root the server runs as "nobody".
  std::vector<std::string> argv;
  if (::geteuid() == 0)
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.push_back(testsupport::server_path());
  const int port = testsupport::free_port();
  ChildProcess p(argv,
                 {{"ZELVOR_PORT", std::to_string(port)},
                  {"ZELVOR_APP_DATA_DIR", data.path()},
                  {"ZELVOR_BRIDGE_PORT", std::to_string(testsupport::free_port())},
                  {"ZELVOR_BRIDGE_WS_PORT", std::to_string(testsupport::free_port())}},
                 false);
  auto line = p.wait_for_line("[server] WARN config_repaired ");
  fs::permissions(data.path(), fs::perms::owner_all, fs::perm_options::add);
  ASSERT_TRUE(line) << p.stderr_text();
  EXPECT_EQ(
      *line,
      "[server] WARN config_repaired config.ini 解析失败（syntax: 第 1 行既不是 [节名] 也不是 "
      "key = value），备份失败（Permission denied），文件留在原处，使用默认配置");
  EXPECT_TRUE(p.wait_for_line("[server] READY port=" + std::to_string(port)));
  EXPECT_TRUE(fs::exists(data.path() + "/config.ini"));
}

TEST(ConfigRepair, BadBalanceIsIgnoredWithOneLine) {
  testsupport::TempDir data;
  std::ofstream(data.path() + "/config.ini")
      << "[settings]\nsession_token = t\npower_balance = abc\n";
  ServerProcess server({.data_dir = data.path()});
  auto lines = server.process().lines();
  int ignored = 0;
  for (const auto& l : lines) {
    if (l.find("config_ignored") != std::string::npos) {
      ++ignored;
      EXPECT_EQ(l, "[server] WARN config_ignored invalid_value: power_balance='abc' 不是整数");
    }
    EXPECT_EQ(l.find("config_repaired"), std::string::npos);
  }
  EXPECT_EQ(ignored, 1);
  EXPECT_TRUE(fs::exists(data.path() + "/config.ini"));
}

}  // namespace
