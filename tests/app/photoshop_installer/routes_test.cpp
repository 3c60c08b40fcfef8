// The plug-in routes through the real server process, with HOME pointed at a fixture
// home holding a Photoshop bundle; the plug-in shipped beside the built server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures.h"
#include "support/server_process.h"

namespace {

using namespace installertest;
using nlohmann::json;
using testsupport::ServerProcess;

const std::string kShippedVersion = json::parse(
    app::read_file_bytes(fs::path(APP_BINARY_DIR) / "uxp-connector" / "manifest.json"))["version"];

class PluginRoutes : public testing::Test {
 protected:
  void SetUp() override {
    home = fs::path(dir.path()) / "home";
    fs::create_directories(home);
    server = std::make_unique<ServerProcess>(ServerProcess::Options{
        .env = {{"HOME", home.string()},
                {"ZELVOR_BRIDGE_PORT", std::to_string(testsupport::free_port())},
                {"ZELVOR_BRIDGE_WS_PORT", std::to_string(testsupport::free_port())}}});
  }
  json call(const std::string& method, const std::string& path, const std::string& body,
            int status) {
    auto reply = server->request(method, path, body);
    EXPECT_EQ(reply.status, status) << reply.body;
    return json::parse(reply.body);
  }

  testsupport::TempDir dir;
  fs::path home;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(PluginRoutes, DetectInstallAndDetectAgain) {
  EXPECT_EQ(call("GET", "/api/plugin/detect", "", 200),
            json({{"installations", json::array()}, {"bundled_version", kShippedVersion}}));
  EXPECT_EQ(call("POST", "/api/plugin/install", "{}", 200),
            json({{"status", "not-found"},
                  {"message", "未找到 Photoshop 安装，请手动选择 Photoshop.app 路径"}}));

  const fs::path bundle =
      make_bundle(home / "Applications" / "Adobe Photoshop 2025", "Adobe Photoshop 2025.app",
                  "com.adobe.Photoshop", "26.0", true);
  const fs::path target = home / ".config/Adobe/UXP/Plugins/External/cn.zelvor.ecommerce.ps";
  // Photoshop's cached copy of an earlier plug-in, beside the data the plug-in stored.
  const fs::path cached =
      home / ".config/Adobe/UXP/PluginsStorage/PHSP/26/External/cn.zelvor.ecommerce.ps";
  write_file(cached / "PluginData" / "zelvor-ref-1.png", "exported reference");
  write_file(cached / "main.js", "old code");
  json entry = {{"app_path", fs::canonical(bundle).string()},
                {"version", "26.0"},
                {"label", "Photoshop 2025 (26.0)"},
                {"plugin_status", "not-installed"},
                {"plugin_version", ""},
                {"plugin_target", target.string()},
                {"bundled_plugin_target", ""},
                {"bundled_plugin_status", "not-applicable"}};
  EXPECT_EQ(call("GET", "/api/plugin/detect", "", 200)["installations"], json::array({entry}));

  EXPECT_EQ(call("POST", "/api/plugin/install", "{}", 200),
            json({{"status", "installed"},
                  {"message", "插件已安装到 1 个 Photoshop"},
                  {"installed_paths", {target.string()}},
                  {"ps_labels", {"Photoshop 2025 (26.0)"}}}));
  for (const std::string& line :
       {std::string("[plugin] Discovered 1 PS installations: Photoshop 2025 (26.0)"),
        "[plugin] Connector path: " + std::string(APP_BINARY_DIR) + "/uxp-connector",
        "[plugin] Installing to: Photoshop 2025 (26.0) (" + fs::canonical(bundle).string() + ")",
        "[plugin] Installed at: " + target.string()})
    EXPECT_TRUE(server->process().wait_for_line(line, std::chrono::milliseconds(2000))) << line;
  entry["plugin_status"] = "installed";
  entry["plugin_version"] = kShippedVersion;
  EXPECT_EQ(call("GET", "/api/plugin/detect", "", 200)["installations"], json::array({entry}));
  EXPECT_TRUE(fs::exists(home / ".config/Adobe/UXP/PluginsInfo/v1/PS.json"));
  // The cached code is gone, the user's data stays.
  EXPECT_FALSE(fs::exists(cached / "main.js"));
  EXPECT_EQ(app::read_file_bytes(cached / "PluginData" / "zelvor-ref-1.png"), "exported reference");
}

TEST_F(PluginRoutes, ChosenPathIsUsedAloneAndABadOneIs500) {
  make_bundle(home / "Applications", "Adobe Photoshop 2024.app", "com.adobe.Photoshop", "25.1",
              false);
  const fs::path chosen =
      make_bundle(fs::path(dir.path()) / "elsewhere", "Adobe Photoshop 2025.app",
                  "com.adobe.Photoshop", "26.0", false);
  json ok = call("POST", "/api/plugin/install",
                 json({{"ps_path", "  " + chosen.string() + " "}}).dump(), 200);
  EXPECT_EQ(ok["ps_labels"], json({"Photoshop 2025 (26.0)"}));

  json bad = call("POST", "/api/plugin/install",
                  json({{"ps_path", (home / "nothing").string()}}).dump(), 500);
  EXPECT_EQ(bad, json({{"error", "请选择 Adobe Photoshop 2023 或更高版本的安装目录"}}));
  EXPECT_TRUE(server->process().wait_for_line(
      "[plugin] Error: 请选择 Adobe Photoshop 2023 或更高版本的安装目录"));
  // The trace (standard error, written just after that line) names the type readably.
  const std::string wanted = "Traceback: app::AppError: 请选择 Adobe Photoshop 2023";
  std::string trace;
  for (int i = 0; i < 200 && trace.find(wanted) == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    trace = server->process().stderr_text();
  }
  EXPECT_NE(trace.find(wanted), std::string::npos) << trace;
}

TEST_F(PluginRoutes, PluginOlderThanTheShippedOneGets409AndNothingIsQueued) {
  json status = call("GET", "/api/bridge/status", "", 200);
  testsupport::ChildProcess sim(
      {testsupport::node_path(), std::string(APP_SOURCE_DIR) + "/tests/peers/plugin_sim.js",
       "--http-port", std::to_string(status["bridge_port"].get<int>()), "--ws-port",
       std::to_string(status["ws_port"].get<int>()), "--plugin-version", "0.0.1"},
      {}, false);
  ASSERT_TRUE(sim.wait_for_line("SIM READY")) << sim.stderr_text();
  auto reply = server->request("POST", "/api/bridge/command", R"({"type":"list-layers"})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(json::parse(reply.body),
            json({{"error", "PS 里的插件是 0.0.1，工作台自带 " + kShippedVersion +
                                "。请重启 Photoshop 让插件自动更新后重试"},
                  {"plugin_version_mismatch", true}}));
  EXPECT_TRUE(server->process().wait_for_line(
      "[bridge] cmd=list-layers -> 409 version mismatch plugin=0.0.1 bundled=" + kShippedVersion));
  EXPECT_FALSE(sim.wait_for_line("SIM command", std::chrono::milliseconds(300)));
}

TEST(PluginSelftest, PassesBesideThePluginAndNamesAMissingOne) {
  testsupport::TempDir dir;
  const fs::path lone = fs::path(dir.path()) / "bin" / "server";
  fs::create_directories(lone.parent_path());
  fs::copy_file(testsupport::server_path(), lone);
  fs::permissions(lone, fs::perms::owner_all);
  for (const std::string& exe : {testsupport::server_path(), lone.string()}) {
    testsupport::ChildProcess p(
        {exe, "--selftest-import", "app.photoshop_installer"},
        {{"ZELVOR_APP_DATA_DIR", dir.path() + "/data"},
         {"ZELVOR_BRIDGE_PORT", std::to_string(testsupport::free_port())},
         {"ZELVOR_BRIDGE_WS_PORT", std::to_string(testsupport::free_port())}},
        false);
    const bool shipped = exe != lone.string();
    EXPECT_EQ(p.wait_exit(), shipped ? 0 : 1);
    ASSERT_FALSE(p.lines().empty());
    EXPECT_EQ(p.lines().back(),
              shipped ? "OK" : "FAIL app.photoshop_installer: 安装包中缺少 Photoshop 插件文件");
  }
}

}  // namespace
