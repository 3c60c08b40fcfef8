// The scan and re-measure routes through the real server: rendered product cards, the
// fake vision provider over TLS reading them, progress lines and the input errors.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/providers/fake_provider.h"
#include "app/providers/https.h"
#include "batch_edit_routes.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/server_process.h"

namespace {
namespace fs = std::filesystem;
using namespace batch_edit_test;
using nlohmann::json;

class BatchEditRoutes : public BatchEditRouteTest {
 protected:
  void SetUp() override {
    start_provider();
    app::atomic_write_text(models_, json::array({model("reader")}).dump());
    d_ = work_.path() + "/";
    write_card(d_ + "a1.png", layout_a(kWarm));
    write_card(d_ + "a2.jpg", layout_a(kCool));
    write_card(d_ + "b1.png", layout_b(kCool));
    start_server();
  }
  std::pair<int, json> post(const std::string& route, const json& body) {
    const auto r = server_->request("POST", route, body.dump());
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  std::string d_;
};

TEST_F(BatchEditRoutes, ScanGroupsReadsAndRemeasures) {
  // Crop order is task order: layout A's title and sale line, then layout B's lines.
  script("answers", json::array({{{"text", "夏季新品上市"}, {"kind", "title"}},
                                 {{"text", "Summer sale"}, {"kind", "note"}},
                                 {{"text", "限时秒杀"}, {"kind", "spec"}},
                                 {{"text", "¥199"}, {"kind", "price"}},
                                 {{"text", "包邮到家"}, {"kind", "other"}}}));
  const auto [status, r] =
      post("/api/batch-edit/scan", {{"files", {" ", d_ + "a1.png", d_ + "a2.jpg", d_ + "b1.png"}},
                                    {"grouped", true},
                                    {"use_vlm", 1},
                                    {"model", " reader "}});
  ASSERT_EQ(status, 200) << r.dump();
  ASSERT_EQ(r["groups"].size(), 2u);
  EXPECT_EQ(r["groups"][0]["files"], (json{d_ + "a1.png", d_ + "a2.jpg"}));
  EXPECT_EQ(r["vlm_used"], true);
  const json& tasks = r["tasks"];
  ASSERT_EQ(tasks.size(), 5u) << tasks.dump(1);
  EXPECT_EQ(tasks[0]["original"], "夏季新品上市");
  EXPECT_EQ(tasks[0]["kind"], "标题");
  EXPECT_EQ(tasks[0]["applies_to"], (json{d_ + "a2.jpg"}));
  EXPECT_EQ(tasks[3]["original"], "¥199");
  EXPECT_EQ(tasks[3]["kind"], "价格");
  EXPECT_EQ(tasks[4]["group"], "g2");
  const json& progress = r["progress"];
  EXPECT_NE(std::find(progress.begin(), progress.end(), "视觉识别文字 1-5/5…"), progress.end())
      << progress.dump();
  EXPECT_NE(std::find(progress.begin(), progress.end(), "分析 a1.png…"), progress.end());

  // Measured again with the text the model read: segments with fonts and sizes.
  const auto [s2, m] =
      post("/api/batch-edit/reanalyze", {{"task", tasks[0]}, {"text", tasks[0]["original"]}});
  ASSERT_EQ(s2, 200) << m.dump();
  const json& task = m["task"];
  ASSERT_EQ(task["segments"].size(), 1u) << task.dump(1);
  EXPECT_EQ(task["segments"][0]["text"], "夏季新品上市");
  EXPECT_EQ(task["segments"][0]["font_path"], fonts_.path() + "/NotoSansCJK-Regular.ttc");
  EXPECT_NEAR(task["size"].get<double>(), 40, 5);
  EXPECT_EQ(task["glyphs"].size(), 6u);
  EXPECT_EQ(task["id"], tasks[0]["id"]);
  EXPECT_TRUE(m["progress"].is_array());
}

TEST_F(BatchEditRoutes, InputErrorsAndAFailedReading) {
  EXPECT_EQ(post("/api/batch-edit/scan", {{"files", json::array({" ", ""})}}),
            (std::pair<int, json>{400, {{"error", "没有图片"}}}));
  EXPECT_EQ(post("/api/batch-edit/scan", json::object()).first, 400);
  for (const json& body : {json{{"task", {{"file", "x"}}}, {"text", "  "}},
                           json{{"task", "x"}, {"text", "a"}}, json{{"text", "a"}}}) {
    EXPECT_EQ(post("/api/batch-edit/reanalyze", body),
              (std::pair<int, json>{400, {{"error", "缺少任务或原文"}}}))
        << body.dump();
  }
  // The provider has no answers scripted: the reading stops, the scan still answers.
  script("answers", json::array());
  const auto [status, r] =
      post("/api/batch-edit/scan",
           {{"files", json::array({d_ + "b1.png", d_ + "missing.png"})}, {"use_vlm", true}});
  ASSERT_EQ(status, 200) << r.dump();
  EXPECT_EQ(r["tasks"].size(), 3u);
  EXPECT_EQ(r["tasks"][0]["original"], "");
  const std::string last = r["progress"].back();
  EXPECT_TRUE(last.starts_with("视觉识别中断：模型 reader")) << last;
  EXPECT_EQ(last.find("sk-route-test-key-123"), std::string::npos);
  // Every file that could not be analysed is named with its reason, in either mode.
  app::atomic_write_text(d_ + "torn.png", "\x89PNG\r\n\x1a\n torn");
  for (const bool grouped : {false, true}) {
    const auto [s2, r2] = post(
        "/api/batch-edit/scan",
        {{"files", {d_ + "missing.png", d_ + "b1.png", d_ + "torn.png"}}, {"grouped", grouped}});
    ASSERT_EQ(s2, 200) << r2.dump();
    EXPECT_EQ(r2["tasks"].size(), 3u);
    const std::string why = "图片读取失败（文件损坏或格式不支持）";
    EXPECT_EQ(r2["errors"],
              (json{{{"file", d_ + "missing.png"}, {"file_name", "missing.png"}, {"error", why}},
                    {{"file", d_ + "torn.png"}, {"file_name", "torn.png"}, {"error", why}}}))
        << grouped;
  }
}

TEST_F(BatchEditRoutes, ProgressLinesAreCutTo200Characters) {
  // "分析 {name}…" of a 240-character file name is 244 characters long.
  const std::string name = std::string(236, 'n') + ".png";
  fs::copy_file(d_ + "b1.png", d_ + name);
  const auto [status, r] = post("/api/batch-edit/scan", {{"files", json::array({d_ + name})}});
  ASSERT_EQ(status, 200) << r.dump();
  bool cut = false;
  for (const auto& line : r["progress"]) {
    const std::string l = line;
    if (!l.starts_with("分析 ")) continue;
    cut = true;
    EXPECT_EQ(l, "分析 " + name.substr(0, 197));  // 3 characters of "分析 " + 197
  }
  EXPECT_TRUE(cut) << r["progress"].dump();
}

}  // namespace
