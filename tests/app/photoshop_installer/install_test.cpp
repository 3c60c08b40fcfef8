// Plug-in status and installation into fixture homes and installations: the swap and
// its undo, registration, Photoshop's own folder on each platform, the shipped plug-in
// and the script texts of the privileged steps.
#include <gtest/gtest.h>

#include <regex>

#include "app/common/base64.h"
#include "app/common/clock.h"
#include "app/common/error.h"
#include "app/photoshop_installer/detail/install_steps.h"
#include "app/photoshop_installer/detail/utf16.h"
#include "app/photoshop_installer/photoshop_installer.h"
#include "fixtures.h"

namespace {

using namespace installertest;
using namespace app::photoshop_installer;
using nlohmann::json;

const fs::path kShipped = fs::path(APP_SOURCE_DIR) / "uxp-connector";

std::string shipped_version() { return json::parse(read(kShipped / "manifest.json"))["version"]; }

// Every file under `dir` (relative path -> bytes).
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read(e.path());
  return out;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive);
}

std::vector<std::string> siblings(const fs::path& target) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Install : public testing::Test {
 protected:
  void SetUp() override {
    root = dir.path();
    env.platform = Platform::kOther;
    env.home = root / "home";
    env.executable = root / "bin" / "server";
    fs::create_directories(env.home);
    copy_tree(kShipped, root / "bin" / "uxp-connector");
    connector = root / "bin" / "uxp-connector";
    ps = {make_bundle(root / "Applications" / "Adobe Photoshop 2025", "Adobe Photoshop 2025.app",
                      "com.adobe.Photoshop", "26.0", false),
          "26.0", "Photoshop 2025 (26.0)"};
    target = uxp_external_target(env);
    // Everything the installer writes must stay inside the fixture folder.
    ASSERT_EQ(target.string().rfind(root.string(), 0), 0u);
    ASSERT_EQ(registry_root(env).string().rfind(root.string(), 0), 0u);
  }

  testsupport::TempDir dir;
  fs::path root, connector, target;
  InstallerEnvironment env;
  PhotoshopInstallation ps;
};

TEST_F(Install, ShippedPluginIsFoundAndItsPanelMatchesItsManifest) {
  EXPECT_EQ(shipped_plugin_folder(env), connector);
  EXPECT_EQ(bundled_plugin_version(env), shipped_version());
  // The shipped manifest and main.js agree, so a fresh install verifies.
  EXPECT_EQ(inspect_plugin_installation(kShipped, shipped_version()).status, "installed");

  InstallerEnvironment nested = env;  // a bundle: Contents/MacOS/server, Contents/Resources/...
  nested.platform = Platform::kMac;
  nested.executable = root / "App.app" / "Contents" / "MacOS" / "server";
  copy_tree(kShipped, root / "App.app" / "Contents" / "Resources" / "uxp-connector");
  EXPECT_EQ(shipped_plugin_folder(nested),
            root / "App.app" / "Contents" / "Resources" / "uxp-connector");
  nested.executable = root / "resources" / "app" / "bin" / "server";
  copy_tree(kShipped, root / "resources" / "uxp-connector");
  EXPECT_EQ(shipped_plugin_folder(nested), root / "resources" / "uxp-connector");

  nested.executable = root / "elsewhere" / "bin" / "server";
  try {
    shipped_plugin_folder(nested);
    ADD_FAILURE();
  } catch (const app::AppError& e) {
    EXPECT_EQ(e.user_text(), "安装包中缺少 Photoshop 插件文件");
  }
}

TEST_F(Install, StatusOfAPluginFolder) {
  struct Case {
    const char* name;
    std::string manifest;  // "" = no manifest.json
    std::string main_js;
    PluginInstallation expected;
  };
  const std::vector<Case> cases = {
      {"empty folder", "", "", {"not-installed", ""}},
      {"damaged manifest", "{\"version\": ", "", {"damaged", ""}},
      {"manifest not an object", "[1]", "", {"damaged", ""}},
      {"older", R"({"version": "0.9.1"})", "", {"update-available", "0.9.1"}},
      {"no version", R"({"id": "x"})", "", {"update-available", ""}},
      {"older panel code",
       R"({"version": "1.2.0"})",
       "const PLUGIN_VERSION = \"1.1.0\";",
       {"update-available", "1.2.0"}},
      {"current",
       R"({"version": "1.2.0"})",
       "const PLUGIN_VERSION=\"1.2.0\";",
       {"installed", "1.2.0"}},
      {"current, no panel version", R"({"version": "1.2.0"})", "", {"installed", "1.2.0"}},
  };
  for (const auto& c : cases) {
    testsupport::TempDir t;
    if (!c.manifest.empty()) write_file(fs::path(t.path()) / "manifest.json", c.manifest);
    if (!c.main_js.empty()) write_file(fs::path(t.path()) / "main.js", c.main_js);
    auto got = inspect_plugin_installation(t.path(), "1.2.0");
    EXPECT_EQ(got.status, c.expected.status) << c.name;
    EXPECT_EQ(got.installed_version, c.expected.installed_version) << c.name;
  }
}

TEST_F(Install, InstallsRegistersAndCleansUp) {
  // Earlier state: an old plug-in, a registry with a duplicate of ours and another
  // plug-in, stale registration files, cached copies, an old copy in Plug-ins.
  write_file(target / "manifest.json", R"({"version": "0.1.0"})");
  const fs::path info = registry_root(env);
  write_file(info / "v4" / "PS.json", json({{"plugins",
                                             {{{"pluginId", PLUGIN_ID}, {"version", "0.1"}},
                                              {{"id", PLUGIN_ID}},
                                              {{"id", "other.plugin"}, {"name", "别的插件"}}}}})
                                          .dump());
  write_file(info / "v5" / "PS.json", R"({"plugins": {"not": "a list"}})");
  write_file(info / "cn.zelvor.ecommerce.ps.json", "{}");
  write_file(info / "v4" / "cn.zelvor.ecommerce.ps.json", "{}");
  write_file(info / "notes" / "PS.json", "{}");  // not a "v" folder: left alone
  const fs::path storage = env.home / ".config/Adobe/UXP/PluginsStorage/PHSP";
  write_file(storage / "26" / "External" / "cn.zelvor.ecommerce.ps" / "state", "x");
  write_file(storage / "26" / "Developer" / "tavri.image2.ps.panel" / "state", "x");
  write_file(storage / "26" / "External" / "keep.me" / "state", "x");
  const fs::path own = photoshop_plugins_target(env, ps);
  write_file(own / "manifest.json", "{}");

  testing::internal::CaptureStdout();
  EXPECT_EQ(install_photoshop_plugin(env, ps, connector), target);
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_EQ(tree(target), tree(kShipped));
  EXPECT_EQ(inspect_plugin_installation(target, shipped_version()).status, "installed");
  EXPECT_EQ(siblings(target), std::vector<std::string>{"cn.zelvor.ecommerce.ps"});

  const json v4 = json::parse(read(info / "v4" / "PS.json"));
  ASSERT_EQ(v4["plugins"].size(), 2u);
  EXPECT_EQ(v4["plugins"][0]["name"], "别的插件");
  const json entry = v4["plugins"][1];
  const json manifest = json::parse(read(kShipped / "manifest.json"));
  EXPECT_EQ(entry, json({{"id", PLUGIN_ID},
                         {"pluginId", PLUGIN_ID},
                         {"name", manifest["name"]},
                         {"version", manifest["version"]},
                         {"versionString", manifest["version"]},
                         {"manifestVersion", manifest["manifestVersion"]},
                         {"path", "$localPlugins/External/cn.zelvor.ecommerce.ps"},
                         {"manifestPath", (target / "manifest.json").string()},
                         {"hostMinVersion", manifest["host"]["minVersion"]},
                         {"type", "uxp"},
                         {"status", "enabled"},
                         {"disabled", false}}));
  EXPECT_NE(read(info / "v4" / "PS.json").find("\n  \"plugins\": [\n"), std::string::npos);
  EXPECT_EQ(json::parse(read(info / "v5" / "PS.json"))["plugins"], json::array({entry}));
  EXPECT_EQ(read(info / "notes" / "PS.json"), "{}");
  EXPECT_FALSE(fs::exists(info / "cn.zelvor.ecommerce.ps.json"));
  EXPECT_FALSE(fs::exists(info / "v4" / "cn.zelvor.ecommerce.ps.json"));
  EXPECT_FALSE(fs::exists(info / "v1"));

  EXPECT_FALSE(fs::exists(storage / "26" / "External" / "cn.zelvor.ecommerce.ps"));  // no data
  EXPECT_FALSE(fs::exists(storage / "26" / "Developer" / "tavri.image2.ps.panel"));
  EXPECT_TRUE(fs::exists(storage / "26" / "External" / "keep.me" / "state"));
  EXPECT_FALSE(fs::exists(own));

  for (const std::string& line : std::vector<std::string>{
           "[plugin] Staging connector to temp: ",
           "[plugin] Updated " + (info / "v4" / "PS.json").string() + " — now 2 plugin(s)",
           "[plugin] Removed stale registration file " +
               (info / "cn.zelvor.ecommerce.ps.json").string(),
           "[plugin] Registered UXP plugin in " + (info / "v5" / "PS.json").string(),
           "[plugin] Removed legacy bundled plugin at " + own.string()})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The staging folder is gone.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("Staging connector to temp: (\\S+)")));
  EXPECT_FALSE(fs::exists(fs::path(m.str(1)).parent_path()));
}

TEST_F(Install, FirstInstallCreatesTheRegistryAndTwoInstallsInOneSecondLeaveNoBackup) {
  testing::internal::CaptureStdout();
  install_photoshop_plugin(env, ps, connector);
  install_photoshop_plugin(env, ps, connector);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(siblings(target), std::vector<std::string>{"cn.zelvor.ecommerce.ps"});
  EXPECT_EQ(json::parse(read(registry_root(env) / "v1" / "PS.json"))["plugins"].size(), 1u);

  // A backup left by a run that died in the same second does not stop the next install.
  const long long stamp = static_cast<long long>(app::now_seconds());
  for (long long s : {stamp, stamp + 1}) {
    write_file(target.parent_path() / ("cn.zelvor.ecommerce.ps.backup-" + std::to_string(s)) / "x",
               "x");
    write_file(
        target.parent_path() / ("cn.zelvor.ecommerce.ps.installing-" + std::to_string(s)) / "x",
        "x");
  }
  testing::internal::CaptureStdout();
  install_photoshop_plugin(env, ps, connector);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(tree(target), tree(kShipped));
  for (const auto& name : siblings(target))
    EXPECT_EQ(name.find(".backup-"), std::string::npos) << name;
}

TEST_F(Install, FailedSwapOrCheckPutsThePreviousPluginBackByteForByte) {
  write_file(target / "manifest.json", R"({"version": "0.1.0", "name": "旧"})");
  write_file(target / "main.js", std::string("old panel \x00\xff", 12));
  write_file(target / "icons" / "a.png", std::string(3000, '\x89'));
  const auto before = tree(target);

  for (const char* failing : {"copied", "backed-up", "swapped"}) {
    InstallerEnvironment faulty = env;
    faulty.step_hook = [&](std::string_view s) {
      if (s == failing) throw std::runtime_error(std::string("cut at ") + failing);
    };
    testing::internal::CaptureStdout();
    EXPECT_THROW(install_photoshop_plugin(faulty, ps, connector), std::runtime_error) << failing;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tree(target), before) << failing;
    EXPECT_EQ(siblings(target), std::vector<std::string>{"cn.zelvor.ecommerce.ps"}) << failing;
  }

  // A shipped plug-in whose panel code is older than its manifest fails its check after
  // the swap; the previous plug-in comes back and nothing is registered.
  write_file(connector / "main.js", "const PLUGIN_VERSION = \"0.0.1\";");
  testing::internal::CaptureStdout();
  try {
    install_photoshop_plugin(env, ps, connector);
    ADD_FAILURE();
  } catch (const app::AppError& e) {
    EXPECT_EQ(e.user_text(), "Photoshop 插件安装后校验失败");
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(tree(target), before);
  EXPECT_FALSE(fs::exists(registry_root(env)));
}

TEST_F(Install, WindowsCopiesIntoPhotoshopsFolderAndElevatesWhenTheCopyFails) {
  env.platform = Platform::kWindows;
  VersionFixture v;
  v.fixed[0] = 26;
  const fs::path folder = root / "Program Files" / "Adobe" / "Adobe Photoshop 2025";
  write_file(folder / "Photoshop.exe", pe_with_version(v));
  ps = resolve_photoshop_selection(env, folder);
  target = uxp_external_target(env);
  EXPECT_EQ(target, env.home / "AppData/Roaming/Adobe/UXP/Plugins/External/cn.zelvor.ecommerce.ps");
  const fs::path own = folder / "Plug-ins" / "cn.zelvor.ecommerce.ps";

  std::vector<std::vector<std::string>> runs;
  ProcessOutcome answer;
  bool copy_in_elevation = false;
  env.run_program = [&](const std::vector<std::string>& argv, double wait) {
    runs.push_back(argv);
    EXPECT_EQ(wait, 120);
    if (copy_in_elevation) {
      fs::remove(folder / "Plug-ins");
      copy_tree(kShipped, own);
    }
    return answer;
  };

  testing::internal::CaptureStdout();
  install_photoshop_plugin(env, ps, connector);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(tree(own), tree(kShipped));
  EXPECT_TRUE(runs.empty());
  auto win = [](const fs::path& p) {
    return std::regex_replace(p.string(), std::regex("/"), "\\");
  };
  EXPECT_NE(log.find("[plugin] Installed bundled plugin at " + win(own) + "\n"), std::string::npos)
      << log;
  const json entry = json::parse(read(registry_root(env) / "v1" / "PS.json"))["plugins"][0];
  EXPECT_EQ(entry["path"], win(target));
  EXPECT_EQ(entry["manifestPath"].get<std::string>().find('/'), std::string::npos);

  // A file where the Plug-ins folder should be: the plain copy fails (as a protected
  // folder does), the elevated copy runs; declined, then done but without the files,
  // then done.
  fs::remove_all(folder / "Plug-ins");
  write_file(folder / "Plug-ins", "blocked");
  struct Step {
    bool started;
    int exit_code;
    const char* output;
    bool copies;
    std::string error;  // "" = success
    bool permission;
  };
  const std::vector<Step> steps = {
      {true, 1, "  用户取消了操作。\r\n", false,
       "无法写入 Photoshop Plug-ins 目录（管理员授权未完成）: 用户取消了操作。", true},
      {true, 1, "", false, "无法写入 Photoshop Plug-ins 目录（管理员授权未完成）", true},
      {false, -1, "", false, "无法写入 Photoshop Plug-ins 目录（管理员授权未完成）", true},
      {true, 0, "", false, "管理员复制后仍未找到插件文件：" + win(own), false},
      {true, 0, "", true, "", false},
  };
  for (const Step& s : steps) {
    answer = {s.started, s.exit_code, s.output};
    copy_in_elevation = s.copies;
    runs.clear();
    testing::internal::CaptureStdout();
    std::string error;
    bool permission = false;
    try {
      install_photoshop_plugin(env, ps, connector);
    } catch (const PermissionDenied& e) {
      error = e.what();
      permission = true;
    } catch (const app::AppError& e) {
      error = e.user_text();
    }
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, s.error);
    EXPECT_EQ(permission, s.permission) << s.error;
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].end() - 1),
              (std::vector<std::string>{"powershell.exe", "-NoProfile", "-ExecutionPolicy",
                                        "Bypass", "-EncodedCommand"}));
    EXPECT_NE(log.find("), requesting admin elevation..."), std::string::npos);
  }
  EXPECT_NE(log.find("[plugin] Installed bundled plugin (admin) at "), std::string::npos);
  EXPECT_EQ(tree(own), tree(kShipped));

  // Detection reports Photoshop's own folder on Windows beside the UXP folder.
  env.windows_roots = {root / "Program Files" / "Adobe"};
  write_file(own / "main.js", "const PLUGIN_VERSION = \"0.0.1\";");
  const json report = detection_report(env);
  EXPECT_EQ(report["bundled_version"], shipped_version());
  ASSERT_EQ(report["installations"].size(), 1u);
  const json& found = report["installations"][0];
  EXPECT_EQ(found["label"], "Photoshop 2025 (26.0.0.0)");
  EXPECT_EQ(found["plugin_status"], "installed");
  EXPECT_EQ(found["plugin_target"], target.string());
  EXPECT_EQ(found["bundled_plugin_target"], own.string());
  EXPECT_EQ(found["bundled_plugin_status"], "update-available");
}

TEST_F(Install, OldCopyInPhotoshopsFolderIsRemovedWithAdministratorRightsWhenRefused) {
  const fs::path own = photoshop_plugins_target(env, ps);
  EXPECT_EQ(own, ps.app_path.parent_path() / "Plug-ins" / "cn.zelvor.ecommerce.ps");
  env.platform = Platform::kMac;
  target = uxp_external_target(env);
  EXPECT_EQ(
      target,
      env.home / "Library/Application Support/Adobe/UXP/Plugins/External/cn.zelvor.ecommerce.ps");
  env.step_hook = [](std::string_view s) {
    if (s == "remove-legacy")
      throw fs::filesystem_error("remove", std::make_error_code(std::errc::permission_denied));
  };
  std::vector<std::string> argv;
  bool started = true;
  env.run_program = [&](const std::vector<std::string>& a, double) {
    argv = a;
    return ProcessOutcome{started, 1, "User canceled."};
  };
  for (bool can_start : {true, false}) {
    started = can_start;
    argv.clear();
    write_file(own / "manifest.json", "{}");
    testing::internal::CaptureStdout();
    install_photoshop_plugin(env, ps, connector);  // the outcome is not examined
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(argv,
              (std::vector<std::string>{"/usr/bin/osascript", "-e", admin_remove_script(own)}));
    EXPECT_NE(
        log.find(can_start ? "[plugin] Removed legacy bundled plugin (admin) at " + own.string()
                           : "[plugin] WARN 无法删除旧版 Photoshop Plug-ins 目录中的插件 " +
                                 own.string()),
        std::string::npos)
        << log;
    EXPECT_EQ(tree(target), tree(kShipped));
  }
}

TEST(PrivilegedScripts, PathsCannotChangeTheCommands) {
  const std::string inner = elevated_copy_script("C:\\Temp\\zelvor_plugin_1\\uxp-connector",
                                                 "C:\\Program Files\\O'Neil's PS\\Plug-ins\\x");
  EXPECT_NE(inner.find("$target = 'C:\\Program Files\\O''Neil''s PS\\Plug-ins\\x'\n"),
            std::string::npos)
      << inner;
  // PowerShell also ends a single-quoted string at the typographic quotes U+2018..U+201B
  // (a folder named "Adobe’s PS" is enough); each is doubled like the plain one.
  const std::string curly = elevated_copy_script("C:\\s", "C:\\A‘B’C‚D‛E\\x");
  EXPECT_NE(curly.find("$target = 'C:\\A‘‘B’’C‚‚D‛‛E\\x'\n"), std::string::npos) << curly;
  EXPECT_NE(inner.find("$ErrorActionPreference = 'Stop'"), std::string::npos);
  EXPECT_NE(inner.find("throw 'manifest.json copy verification failed'"), std::string::npos);
  // -EncodedCommand is Base64 of the UTF-16LE text.
  const std::string text = "Write-Output '中文 ''x'''";
  auto decoded = app::base64_decode_strict(powershell_encoded(text));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, detail::utf8_to_utf16le(text));
  EXPECT_EQ(detail::utf16_to_utf8(*decoded, false), text);
  EXPECT_EQ(detail::utf8_to_utf16le("a中😀").size(), 2u + 2u + 4u);
  const std::string outer = elevation_launcher_script("QUJD");
  EXPECT_NE(outer.find("Start-Process -FilePath 'powershell.exe' -Verb RunAs -Wait -PassThru"),
            std::string::npos);
  EXPECT_NE(outer.find("'-EncodedCommand', 'QUJD')"), std::string::npos);
  EXPECT_NE(outer.find("exit $p.ExitCode"), std::string::npos);

  // AppleScript literal inside, shell quoting by "quoted form of" at run time.
  EXPECT_EQ(admin_remove_script("/Applications/A \"B\" \\ $(rm -rf ~) 'c'/Plug-ins/x"),
            "do shell script \"/bin/rm -rf \" & quoted form of "
            "\"/Applications/A \\\"B\\\" \\\\ $(rm -rf ~) 'c'/Plug-ins/x\" with administrator "
            "privileges");
}

// The real runner the default environment uses: the text shown after a failed elevation
// holds both streams; a missing program is "not started", a run past the wait has no code.
TEST(RunProgram, MergedOutputMissingProgramAndTimeOut) {
  auto run = detail::run_program({"sh", "-c", "echo out; echo denied >&2; exit 5"}, 10);
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(run.output, "out\ndenied\n");
  EXPECT_FALSE(detail::run_program({"no-such-elevation-helper"}, 10).started);
  run = detail::run_program({"/bin/sh", "-c", "exec sleep 30"}, 0.2);
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, -1);
}

}  // namespace
