// The model routes through the real back end process: status with and without a
// model and runtime, the background download and its progress, the model folder.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/batch_cutout/cutout_fixture.h"
#include "app/common/fs.h"
#include "support/server_process.h"

namespace cutout_test {
namespace {

using nlohmann::json;
using testsupport::ServerProcess;

class RoutesProcessTest : public ::testing::Test {
 protected:
  // A back end with its own data and home folders and the given settings.
  std::unique_ptr<ServerProcess> start(std::map<std::string, std::string> env) {
    env.emplace("HOME", home());
    env.emplace("ZELVOR_ORT_LIBRARY", ort_library());
    ServerProcess::Options o;
    o.env = env;
    o.data_dir = data();
    return std::make_unique<ServerProcess>(o);
  }
  std::string data() const { return temp_.path() + "/data"; }
  std::string home() const { return temp_.path() + "/home"; }
  std::string models() const { return data() + "/models"; }
  static json get(ServerProcess& s, const std::string& target, int want = 200) {
    auto r = s.request("GET", target);
    EXPECT_EQ(r.status, want) << target << " " << r.body;
    return json::parse(r.body);
  }
  static json post(ServerProcess& s, const std::string& target, int want = 200) {
    auto r = s.request("POST", target, "{}", "Content-Type: application/json");
    EXPECT_EQ(r.status, want) << target << " " << r.body;
    return json::parse(r.body);
  }
  // Polls the progress route until its status is `status` (10 s at most).
  static json progress_until(ServerProcess& s, const std::string& status) {
    json p;
    for (int i = 0; i < 1000; ++i) {
      p = get(s, "/api/model/download/progress");
      if (p["status"] == status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
  }

  testsupport::TempDir temp_;
};

TEST_F(RoutesProcessTest, StatusWithoutModelOrRuntimeAndTheRestRunsOn) {
  auto s = start({{"ZELVOR_ORT_LIBRARY", temp_.path() + "/none/libonnxruntime.so.1"}});
  EXPECT_EQ(get(*s, "/api/model/status"), json({{"installed", false},
                                                {"ready", false},
                                                {"message", ""},
                                                {"model_path", models()},
                                                {"model_file", models() + "/birefnet-general.onnx"},
                                                {"file_size_mb", 928},
                                                {"last_error", ""}}));
  EXPECT_EQ(get(*s, "/api/model/download/progress"),
            json({{"status", "not_installed"}, {"progress", 0.0}, {"last_error", ""}}));

  // A model without a runtime: installed, not ready, and the reason names the library.
  write_file(models() + "/model.onnx", std::string(3 * 1024 * 1024 / 2, 'x'));
  json st = get(*s, "/api/model/status");
  EXPECT_EQ(st["installed"], true);
  EXPECT_EQ(st["ready"], false);
  EXPECT_EQ(st["model_file"], models() + "/model.onnx");
  EXPECT_EQ(st["file_size_mb"], 1.5);
  // 0.3 MiB and a bit: the answer carries the decimal as written, not 0.30000000000000004.
  write_file(models() + "/model.onnx", std::string(314573, 'x'));
  EXPECT_EQ(get(*s, "/api/model/status")["file_size_mb"].dump(), "0.3");
  const std::string msg = st["message"];
  EXPECT_TRUE(msg.starts_with("运行时无法读取模型：无法加载 ONNX Runtime 运行库 " + temp_.path() +
                              "/none/libonnxruntime.so.1：文件不存在"))
      << msg;
  EXPECT_EQ(post(*s, "/api/model/download"), json({{"status", "already_installed"}}));
  EXPECT_EQ(get(*s, "/api/health")["ok"], true);
}

TEST_F(RoutesProcessTest, StatusIsReadyWithARealModel) {
  auto s = start({});
  fs::create_directories(models());
  fs::copy_file(standard_model(), models() + "/birefnet-general.onnx");
  json st = get(*s, "/api/model/status");
  EXPECT_EQ(st["installed"], true);
  EXPECT_EQ(st["ready"], true);
  EXPECT_EQ(st["message"], "");
  EXPECT_EQ(get(*s, "/api/model/download/progress"),
            json({{"status", "installed"}, {"progress", 1.0}, {"last_error", ""}}));
}

TEST_F(RoutesProcessTest, SelftestLoadsTheRuntime) {
  const std::string missing = temp_.path() + "/none/libonnxruntime.so.1";
  for (const auto& [library, want] :
       {std::pair{ort_library(), std::string("OK")},
        std::pair{missing, "FAIL app.batch_cutout: 无法加载 ONNX Runtime 运行库 " + missing +
                               "：文件不存在"}}) {
    testsupport::ChildProcess p(
        {testsupport::server_path(), "--selftest-import", "app.batch_cutout"},
        {{"ZELVOR_APP_DATA_DIR", data()},
         {"HOME", home()},
         {"ZELVOR_ORT_LIBRARY", library},
         {"ZELVOR_BRIDGE_PORT", std::to_string(testsupport::free_port())},
         {"ZELVOR_BRIDGE_WS_PORT", std::to_string(testsupport::free_port())}});
    auto line = p.wait_for_line(want.substr(0, 4));
    ASSERT_TRUE(line) << library;
    EXPECT_TRUE(line->starts_with(want)) << *line;
    EXPECT_EQ(p.wait_exit(), want == "OK" ? 0 : 1);
  }
}

TEST_F(RoutesProcessTest, BatchCutoutThroughGenerate) {
  auto s = start({});
  auto generate = [&](const json& body) {
    return s->request("POST", "/api/generate", body.dump(), "Content-Type: application/json");
  };
  const std::string photo = temp_.path() + "/shoe.png";
  write_file(photo, app::image::encode_png(app::image::Image(30, 60, 3, 200)));

  auto r = generate({{"workflow", "batch-cutout"}, {"files", {photo}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body), json({{"error", "抠图模型尚未安装，请先安装 BiRefNet 模型"}}));

  fs::create_directories(models());
  fs::copy_file(standard_model(), models() + "/birefnet-general.onnx");
  r = generate({{"workflow", "batch-cutout"}, {"files", photo}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body), json({{"error", "图片列表格式无效"}}));
  r = generate({{"workflow", "batch-cutout"}, {"files", {photo}}, {"size", "0x100"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body), json({{"error", "输出尺寸必须在 1 到 8192 之间"}}));

  const std::string missing = temp_.path() + "/gone.jpg";
  r = generate({{"workflow", "batch-cutout"},
                {"files", {missing, photo}},
                {"background", "white"},
                {"size", "100x100"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string out = data() + "/cutout-results/002_shoe_cutout.png";
  EXPECT_EQ(json::parse(r.body),
            json({{"status", "completed_with_errors"},
                  {"workflow", "batch-cutout"},
                  {"count", 1},
                  {"paths", {out}},
                  {"width", 100},
                  {"height", 100},
                  {"image_sizes", {{{"path", out}, {"width", 100}, {"height", 100}}}},
                  {"errors", {"gone.jpg: 找不到图片文件：" + missing}}}));
  app::image::Image written = app::image::read_image(out);
  EXPECT_EQ(written.channels, 3);
  EXPECT_EQ(written.at(0, 50, 0), 255);  // the white band left of the 50x100 fit

  r = generate({{"workflow", "batch-cutout"}, {"files", {missing}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body),
            json({{"error", "批量抠图失败：gone.jpg: 找不到图片文件：" + missing}}));
}

TEST_F(RoutesProcessTest, DownloadRunsInTheBackgroundOnce) {
  ModelHost& host = ModelHost::get();
  const int before = host.requests("/slow.onnx");
  auto s = start({{"ZELVOR_CA_BUNDLE", host.certs.ca_pem},
                  {"ZELVOR_MODEL_URLS", host.url("/slow.onnx")},
                  {"ZELVOR_MODEL_SHA256", host.digest}});
  EXPECT_EQ(post(*s, "/api/model/download"), json({{"status", "started"}}));
  // Marked active before the first answer: the second start finds it running.
  json again = post(*s, "/api/model/download");
  EXPECT_EQ(again["status"], "downloading");
  EXPECT_GE(again["progress"].get<double>(), 0.0);
  EXPECT_LE(again["progress"].get<double>(), 1.0);
  json done = progress_until(*s, "installed");
  EXPECT_EQ(done, json({{"status", "installed"}, {"progress", 1.0}, {"last_error", ""}}));
  EXPECT_TRUE(s->process().wait_for_line("[model] 模型下载完成"));
  EXPECT_EQ(host.requests("/slow.onnx"), before + 1);
  EXPECT_EQ(app::read_file_bytes(models() + "/birefnet-general.onnx").size(),
            ModelHost::kModelBytes);
}

TEST_F(RoutesProcessTest, AFailedDownloadSaysWhyInTheLogProgressAndStatus) {
  ModelHost& host = ModelHost::get();
  const std::string mismatch =
      "模型文件校验失败。\n期望: 0000000000000000...\n实际: " + host.digest.substr(0, 16) + "...";
  // Out of the box (no digest or size set) the published file is expected: this host's
  // small file is refused by its size, before any digest.
  const std::string wrong_size =
      "模型文件大小不符。\n期望: 972666916 字节\n实际: " + std::to_string(ModelHost::kModelBytes) +
      " 字节";
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {{{{"ZELVOR_MODEL_SHA256", std::string(64, '0')}}, mismatch}, {{}, wrong_size}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.error);
    c.env["ZELVOR_CA_BUNDLE"] = host.certs.ca_pem;
    c.env["ZELVOR_MODEL_URLS"] = host.url("/model.onnx");
    auto s = start(c.env);
    EXPECT_EQ(post(*s, "/api/model/download"), json({{"status", "started"}}));
    auto line = s->process().wait_for_line("[model] 模型下载失败: ");
    ASSERT_TRUE(line);
    std::string logged = c.error;
    for (size_t at; (at = logged.find('\n')) != std::string::npos;) logged.replace(at, 1, "\\n");
    EXPECT_EQ(*line, "[model] 模型下载失败: " + logged);
    EXPECT_EQ(progress_until(*s, "not_installed"),
              json({{"status", "not_installed"}, {"progress", 0.0}, {"last_error", c.error}}));
    EXPECT_EQ(get(*s, "/api/model/status")["last_error"], c.error);
    EXPECT_FALSE(fs::exists(models() + "/birefnet-general.onnx.part"));
  }
}

TEST_F(RoutesProcessTest, OpenDirCreatesAndShowsTheModelFolder) {
  // A stand-in launcher on PATH records the folder it was asked to show.
  const std::string bin = temp_.path() + "/bin";
  fs::create_directories(bin);
  const std::string record = temp_.path() + "/opened.txt";
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > " << record << "\n";
  }
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  auto s = start({{"PATH", bin + ":" + std::getenv("PATH")}});
  EXPECT_EQ(post(*s, "/api/model/open-dir"), json({{"status", "opened"}, {"path", models()}}));
  EXPECT_TRUE(fs::is_directory(models()));
  for (int i = 0; i < 500 && !fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(app::read_file_bytes(record), models());
}

}  // namespace
}  // namespace cutout_test
