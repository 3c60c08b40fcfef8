// The settings-page routes through the real process: the output folder, cache stats,
// clearing and showing cache folders. Each server gets its own home, temporary folder
// (where the plug-in keeps its data on this platform) and a stand-in file manager.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/common/ini.h"
#include "support/process.h"
#include "support/server_process.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ServerProcess;

void write_file(const fs::path& p, size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

struct SettingsServer {
  // Without `file_manager`, PATH names only an empty folder: no launcher can be found.
  explicit SettingsServer(const std::string& data_dir = {}, bool file_manager = true) {
    fs::create_directories(home);
    fs::create_directories(tmp);
    fs::create_directories(bin);
    // The file manager stand-in notes the path it was asked to show.
    const fs::path opener = bin / "xdg-open";
    if (file_manager) {
      std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
      fs::permissions(opener, fs::perms(0755));
    }
    server = std::make_unique<ServerProcess>(ServerProcess::Options{
        .env = {{"HOME", home.string()},
                {"TMPDIR", tmp.string()},
                {"PATH", file_manager ? bin.string() + ":" + std::getenv("PATH") : bin.string()}},
        .data_dir = data_dir.empty() ? (root / "data").string() : data_dir});
  }

  json call(const std::string& method, const std::string& target, const json& body = nullptr,
            int* status = nullptr) const {
    auto reply = server->request(method, target, body.is_null() ? "" : body.dump());
    if (status) *status = reply.status;
    return json::parse(reply.body);
  }
  // id → [count, bytes] of a stats answer.
  static json usage(const json& stats) {
    json by_id = json::object();
    for (const json& c : stats["categories"])
      by_id[c["id"].get<std::string>()] = {c["count"], c["bytes"]};
    return by_id;
  }
  std::string opened_paths() const {
    std::ifstream in(opened);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::TempDir temp;
  fs::path root = temp.path();
  fs::path home = root / "home";
  fs::path tmp = root / "tmp";
  fs::path bin = root / "bin";
  fs::path opened = root / "opened.txt";
  std::unique_ptr<ServerProcess> server;
};

TEST(OutputDirRoute, RefusesWhatCannotHoldResults) {
  SettingsServer s;
  write_file(s.root / "a-file", 1);
  const std::pair<json, std::string> cases[] = {
      {json::object(), "路径不能为空"},
      {{{"path", "  \t "}}, "路径不能为空"},
      {{{"path", 42}}, "路径不能为空"},
      {{{"path", (s.root / "a-file").string()}}, "选择的位置不是文件夹"},
      {{{"path", (s.root / "a-file" / "sub").string()}},
       "无法使用该目录：路径中有一段是文件，不是文件夹，请换一个文件夹（Not a directory）"},
  };
  for (const auto& [body, text] : cases) {
    int status = 0;
    EXPECT_EQ(s.call("POST", "/api/settings/output-dir", body, &status), json({{"error", text}}))
        << body;
    EXPECT_EQ(status, 400) << body;
  }
  EXPECT_FALSE(fs::exists(fs::path(s.server->data_dir()) / "config.ini"));  // nothing stored
}

TEST(OutputDirRoute, CreatesStoresAndKeepsTheFolderAcrossARestart) {
  SettingsServer s;
  const fs::path config = s.root / "data" / "config.ini";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "[settings]\ndevice_id = dev-1\ntheme = dark\n[other]\nk = v\n";
  int status = 0;
  const fs::path dir = s.home / "work" / "结果";
  // Under Wine a test cannot point ~ at its own folder (Wine keeps HOME from Windows
  // programs and sets USERPROFILE itself): the Windows build is given the folder itself.
  const std::string given =
      testsupport::windows_build_dir().empty() ? " ~/work/结果 " : " " + dir.string() + " ";
  json answer = s.call("POST", "/api/settings/output-dir", {{"path", given}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, json({{"output_dir", dir.string()}}));
  EXPECT_TRUE(fs::is_directory(dir));

  auto doc = app::load_ini(config, nullptr);
  EXPECT_EQ(doc.get("settings", "output_dir"), dir.string());
  EXPECT_EQ(doc.get("settings", "device_id"), "dev-1");
  EXPECT_EQ(doc.get("settings", "theme"), "dark");
  EXPECT_EQ(doc.get("other", "k"), "v");
  // Owner-only: the mode bits here, an access list on Windows (which Wine does not
  // show as mode bits).
  if (testsupport::windows_build_dir().empty()) {
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // A new process finds the folder: the generated-results category lives in it.
  s.server.reset();
  SettingsServer again((s.root / "data").string());
  json stats = again.call("GET", "/api/cache/stats");
  EXPECT_EQ(stats["categories"][1]["path"], (dir / "生成结果").string());
}

TEST(CacheRoutes, StatsClearAndOpenThroughTheProcess) {
  SettingsServer s;
  json empty = s.call("GET", "/api/cache/stats");
  EXPECT_EQ(SettingsServer::usage(empty), json({{"references", {0, 0}},
                                                {"generated", {0, 0}},
                                                {"layer_split", {0, 0}},
                                                {"cutout", {0, 0}}}));
  EXPECT_EQ(empty["categories"][1]["display_path"], "~/Pictures/Zelvor电商/生成结果");

  const fs::path plugin = s.tmp / "Adobe/UXP/PluginsStorage/PHSP/25.0/External" /
                          "cn.zelvor.ecommerce.ps" / "PluginData";
  const fs::path out = s.home / "Pictures" / "Zelvor电商";
  write_file(plugin / "zelvor-ref.PNG", 11);
  write_file(plugin / "ref.png", 13);
  write_file(out / "生成结果" / "g.png", 20);
  write_file(out / "拆层结果" / "job" / "l.png", 30);
  write_file(s.root / "data" / "cutout-results" / "c.png", 40);
  // The generation's own files (outpaint canvases) and the layer jobs' downloads and
  // reference crops belong to their categories too.
  write_file(s.root / "data" / "generation-temp" / "outpaint-canvas-1.png", 9);
  write_file(out / "拆层" / "job-1" / "01-a.png", 5);
  write_file(out / "拆层参考" / "商品_product.png", 7);

  json stats = s.call("GET", "/api/cache/stats");
  EXPECT_EQ(SettingsServer::usage(stats), json({{"references", {1, 11}},
                                                {"generated", {2, 29}},
                                                {"layer_split", {3, 42}},
                                                {"cutout", {1, 40}}}));
  EXPECT_EQ(stats["categories"][0]["path"], plugin.string());
  EXPECT_EQ(stats["categories"][2]["path"], (out / "拆层结果").string());
  EXPECT_EQ(stats["total_bytes"], 122);

  json cut = s.call("POST", "/api/cache/clear", {{"categories", {"cutout", "nope"}}});
  EXPECT_EQ(cut["cleared_files"], 1);
  EXPECT_EQ(cut["cleared_bytes"], 40);
  EXPECT_EQ(cut["total_bytes"], 82);  // the stats after clearing

  int status = 0;
  json rest = s.call("POST", "/api/cache/clear", nullptr, &status);  // no body: everything
  EXPECT_EQ(status, 200);
  EXPECT_EQ(rest["cleared_files"], 6);
  EXPECT_EQ(rest["cleared_bytes"], 82);
  EXPECT_EQ(rest["total_files"], 0);
  EXPECT_TRUE(fs::exists(plugin / "ref.png"));
  EXPECT_FALSE(fs::exists(out / "拆层结果" / "job"));
  EXPECT_FALSE(fs::exists(out / "拆层" / "job-1"));

  for (const std::string& other :
       {out.string(), (out / "生成结果" / "..").string(), s.root.string(), std::string()}) {
    EXPECT_EQ(s.call("POST", "/api/cache/open-dir", {{"path", other}}, &status),
              json({{"error", "目录不在缓存列表中"}}))
        << other;
    EXPECT_EQ(status, 400);
  }
  EXPECT_EQ(s.call("POST", "/api/cache/open-dir", {{"path", " " + plugin.string() + " "}}, &status),
            json({{"ok", true}}));
  EXPECT_EQ(status, 200);
  for (int i = 0; i < 200 && s.opened_paths().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.opened_paths(), plugin.string() + "\n");  // only the category folder was shown
}

TEST(CacheRoutes, OpenDirWithoutAFileManagerAnswers500) {
  SettingsServer s({}, /*file_manager=*/false);
  int status = 0;
  json stats = s.call("GET", "/api/cache/stats");
  json answer =
      s.call("POST", "/api/cache/open-dir", {{"path", stats["categories"][3]["path"]}}, &status);
  EXPECT_EQ(status, 500) << answer;
  EXPECT_NE(answer.value("error", "").find("No such file"), std::string::npos) << answer;
}

}  // namespace

namespace {

TEST(SelftestImport, ErrorClassesRow) {
  testsupport::TempDir data;
  testsupport::ChildProcess p(
      {testsupport::server_path(), "--selftest-import", "app.error_classes"},
      {{"ZELVOR_APP_DATA_DIR", data.path()}}, false);
  EXPECT_EQ(p.wait_exit(), 0);
  ASSERT_FALSE(p.lines().empty());
  EXPECT_EQ(p.lines().back(), "OK");
}

}  // namespace
