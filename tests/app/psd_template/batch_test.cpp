// Template batches end to end: the server process drives the Photoshop stand-in row by
// row; row outcomes, lost contacts, pausing, resuming, cancelling and the start checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/common/clock.h"
#include "batch_fixture.h"

namespace {

using psdtest::json;
namespace fs = std::filesystem;

json start(psdtest::Rig& rig, const json& body, int want_status = 200) {
  auto r = rig.api("POST", "/api/psd-batch/start", body);
  EXPECT_EQ(r.status, want_status) << r.body;
  return r.body;
}

std::vector<std::string> statuses(const json& snap) {
  std::vector<std::string> out;
  for (const auto& row : snap["rows"]) out.push_back(row["status"]);
  return out;
}

std::vector<std::string> log_lines(psdtest::Rig& rig, const std::string& job_id) {
  std::vector<std::string> out;
  std::istringstream in(psdtest::read_text(rig.record_dir(job_id) + "/batch.log"));
  const std::regex stamp("^\\d\\d:\\d\\d:\\d\\d (.*)$");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
    out.push_back(m[1]);
  }
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

TEST(PsdBatch, RowsEndOkOrFailedAndEachLeavesItsRecords) {
  psdtest::Rig rig;
  rig.start_server();
  rig.start_sim({{"rules", json::parse(R"([
      {"type": "set-text-layer", "when": {"text": "锁定"}, "action": "fail", "error": "图层已锁定"},
      {"type": "set-text-layer", "when": {"text": "特殊字体"}, "action": "fallback"}])")}});
  const std::string id = rig.make_template();
  const std::string img = rig.image("主图 1.png");
  const std::string missing = rig.work() + "/没有.png";
  const std::string sheet = rig.sheet({{"夏装", "9.9", img},
                                       {"锁定", "19", ""},
                                       {"秋装", "29", missing},
                                       {"特殊字体", "", ""},
                                       {"", "5", ""}});
  const std::string out = rig.work() + "/输出";
  json started = start(rig, {{"template_id", id}, {"excel_path", sheet}, {"output_dir", out}});
  EXPECT_EQ(started["row_count"], 5);
  const std::string job = started["job_id"];
  EXPECT_EQ(job.size(), 32u);

  json snap = rig.wait_done(job);
  EXPECT_EQ(snap["status"], "completed");
  EXPECT_EQ(snap["error"], "");
  EXPECT_EQ(snap["output_dir"], out);
  EXPECT_EQ(snap["resume_job_id"], "");
  EXPECT_EQ(snap["total"], 5);
  EXPECT_EQ(snap["done"], 5);
  EXPECT_EQ(snap["ok_count"], 3);
  EXPECT_EQ(snap["failed_count"], 2);
  EXPECT_EQ(snap["uncertain_count"], 0);
  const json rows = snap["rows"];
  EXPECT_EQ(rows[0], json({{"index", 0},
                           {"status", "ok"},
                           {"error", ""},
                           {"output_path", out + "/row-1.psd"},
                           {"warnings", ""}}));
  // A failed update: the row goes on, its PSD is saved, and the row is failed.
  EXPECT_EQ(rows[1], json({{"index", 1},
                           {"status", "failed"},
                           {"error", "标题: 图层已锁定"},
                           {"output_path", ""},
                           {"warnings", ""}}));
  EXPECT_TRUE(fs::exists(out + "/row-2.psd"));
  // A missing image: failed before Photoshop is touched.
  EXPECT_EQ(rows[2], json({{"index", 2},
                           {"status", "failed"},
                           {"error", "图片文件不存在：" + missing},
                           {"output_path", ""}}));
  EXPECT_FALSE(fs::exists(out + "/row-3.psd"));
  EXPECT_EQ(rows[3]["status"], "ok");
  EXPECT_EQ(rows[3]["warnings"], "图层 标题 文字样式可能丢失（fallback）");
  EXPECT_EQ(rows[4]["status"], "ok");

  // What Photoshop was asked, per row: four documents opened (not for the row with the
  // missing image; document 1 is the layer-tree read), images before texts, empty
  // values skipped, every document closed.
  EXPECT_EQ(rig.sim_commands("open-psd").size(), 1u + 4u);
  EXPECT_EQ(rig.sim_commands("close-document").size(), 4u);
  EXPECT_EQ(rig.sim_commands("replace-smart-object"),
            std::vector<json>({{{"document_id", 2}, {"layer_id", 13}, {"file_path", img}}}));
  std::vector<json> texts = rig.sim_commands("set-text-layer");
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0], json({{"document_id", 2}, {"layer_id", 11}, {"text", "夏装"}}));
  EXPECT_EQ(texts[5], json({{"document_id", 5}, {"layer_id", 12}, {"text", "5"}}));
  // The PSDs hold their rows' values.
  json first = psdtest::read_json(out + "/row-1.psd");
  EXPECT_EQ(first["texts"], json({{"11", "夏装"}, {"12", "9.9"}}));
  EXPECT_EQ(first["images"]["13"]["file_path"], img);
  EXPECT_EQ(psdtest::read_json(out + "/row-5.psd")["texts"], json({{"12", "5"}}));

  // Records on disk.
  const std::string dir = rig.record_dir(job);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(psdtest::read_json(dir + "/rows/row-" + std::to_string(i) + ".result.json"), rows[i]);
  json record = psdtest::read_json(dir + "/job.json");
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["rows"], rows);
  EXPECT_EQ(record["template_id"], id);
  EXPECT_EQ(record["variables"].size(), 3u);
  auto lines = log_lines(rig, job);
  EXPECT_EQ(lines.front(), "[start] rows=5 output=" + out);
  EXPECT_TRUE(has_line(lines, "[row 0] status=running, error="));
  EXPECT_TRUE(
      has_line(lines, "[row 0] status=ok, error=, output_path=" + out + "/row-1.psd, warnings="));
  EXPECT_TRUE(has_line(lines, "[row 2] status=failed, error=图片文件不存在：" + missing));
  EXPECT_EQ(lines.back(), "[end] status=completed");

  // The default output folder.
  json again = start(rig, {{"template_id", id}, {"excel_path", rig.sheet({{"冬装", "1", ""}})}});
  EXPECT_EQ(rig.wait_done(again["job_id"])["output_dir"],
            rig.data_dir() + "/psd-batch-output/" + id);
  EXPECT_TRUE(fs::exists(rig.data_dir() + "/psd-batch-output/" + id + "/row-1.psd"));
}

TEST(PsdBatch, LostContactsPauseAfterThreeInARowAndAResumeRedoesTheRest) {
  psdtest::Rig rig;
  rig.start_server();
  // 失联 rows: acknowledged, never answered. A success or a plain failure between
  // them resets the count.
  rig.start_sim({{"rules", json::parse(R"([
      {"type": "set-text-layer", "when": {"text": "失联"}, "action": "silent"}])")}});
  const std::string id = rig.make_template();
  const std::string sheet = rig.sheet({{"失联", "1", ""},
                                       {"正常", "2", ""},
                                       {"失联", "3", ""},
                                       {"", "4", ""},
                                       {"失联", "5", ""},
                                       {"失联", "6", ""},
                                       {"失联", "7", ""},
                                       {"之后", "8", ""}});
  const std::string out = rig.work() + "/out";
  const std::string job =
      start(rig, {{"template_id", id}, {"excel_path", sheet}, {"output_dir", out}})["job_id"];
  json snap = rig.wait_done(job);
  EXPECT_EQ(snap["status"], "paused_uncertain");
  EXPECT_EQ(snap["error"], "连续 3 次与 Photoshop 失联。请重启 Photoshop 后用「续跑」恢复剩余行");
  EXPECT_EQ(statuses(snap),
            std::vector<std::string>({"uncertain", "ok", "uncertain", "ok", "uncertain",
                                      "uncertain", "uncertain", "pending"}));
  EXPECT_EQ(snap["rows"][0]["error"], "Photoshop 连接等待超时（1s），请确认插件面板已打开");
  EXPECT_EQ(snap["uncertain_count"], 5);
  EXPECT_EQ(snap["done"], 7);
  auto lines = log_lines(rig, job);
  int waits = 0;
  for (const auto& l : lines) waits += l.rfind("[wait] ", 0) == 0;
  EXPECT_EQ(waits, 4);  // before rows 1, 3, 5 and 6
  EXPECT_TRUE(has_line(lines, "[wait] 心跳自愈等待 30s（连续 uncertain 2）"));
  EXPECT_FALSE(has_line(lines, "[wait] 心跳自愈等待 30s（连续 uncertain 3）"));
  EXPECT_TRUE(has_line(lines, "[pause] consecutive_uncertain=3"));
  EXPECT_EQ(psdtest::read_json(rig.record_dir(job) + "/job.json")["status"], "paused_uncertain");

  // A plain plug-in failure (here of the save) resets the count too.
  rig.start_sim({{"rules", json::parse(R"([
      {"type": "set-text-layer", "when": {"text": "失联"}, "action": "silent"},
      {"type": "save-psd-as", "when_ends": {"file_path": "row-3.psd"}, "action": "fail", "error": "磁盘已满"}])")}});
  const std::string mixed = rig.sheet({{"失联", "", ""},
                                       {"失联", "", ""},
                                       {"保存", "", ""},
                                       {"失联", "", ""},
                                       {"失联", "", ""},
                                       {"正常", "", ""}});
  json other = rig.wait_done(start(rig, {{"template_id", id}, {"excel_path", mixed}})["job_id"]);
  EXPECT_EQ(other["status"], "completed");
  EXPECT_EQ(statuses(other), std::vector<std::string>({"uncertain", "uncertain", "failed",
                                                       "uncertain", "uncertain", "ok"}));
  EXPECT_EQ(other["rows"][2]["error"], "磁盘已满");
  EXPECT_EQ(rig.sim_commands("close-document").size(), 6u);  // the failed row's document too

  // Resume with Photoshop healthy again: the ok rows are kept, the rest redone.
  rig.start_sim();
  json resumed = start(
      rig,
      {{"template_id", id}, {"excel_path", sheet}, {"output_dir", out}, {"resume_job_id", job}});
  EXPECT_NE(resumed["job_id"], job);
  json done = rig.wait_done(resumed["job_id"]);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["resume_job_id"], job);
  EXPECT_EQ(done["ok_count"], 8);
  EXPECT_EQ(done["rows"][1]["output_path"], out + "/row-2.psd");
  std::vector<std::string> saved;
  for (const auto& p : rig.sim_commands("save-psd-as"))
    saved.push_back(fs::path(p["file_path"]).filename());
  EXPECT_EQ(saved, std::vector<std::string>({"row-1.psd", "row-3.psd", "row-5.psd", "row-6.psd",
                                             "row-7.psd", "row-8.psd"}));
  EXPECT_EQ(log_lines(rig, resumed["job_id"]).front(),
            "[start] rows=8 output=" + out + " resume=" + job);
}

TEST(PsdBatch, CancelStopsWaitingForTheRowInProgressAndStartsNoOther) {
  psdtest::Rig rig;
  rig.start_server();
  rig.start_sim(
      {{"rules",
        json::parse(
            R"([{"type": "save-psd-as", "when_ends": {"file_path": "row-2.psd"}, "action": "delay", "ms": 700}])")}});
  const std::string id = rig.make_template();
  const std::string sheet =
      rig.sheet({{"一", "", ""}, {"二", "", ""}, {"三", "", ""}, {"四", "", ""}});
  const std::string job = start(rig, {{"template_id", id}, {"excel_path", sheet}})["job_id"];
  ASSERT_TRUE(rig.wait_sim_command("save-psd-as", "row-2.psd"));
  EXPECT_EQ(rig.api("POST", "/api/psd-batch/cancel", {{"job_id", job}}).body, json({{"ok", true}}));
  json snap = rig.wait_done(job);
  EXPECT_EQ(snap["status"], "cancelled");
  // Row 2's save was still running in Photoshop: its outcome is unknown.
  EXPECT_EQ(statuses(snap), std::vector<std::string>({"ok", "uncertain", "pending", "pending"}));
  EXPECT_EQ(rig.sim_commands("open-psd").size(), 1u + 2u);  // the layer-tree read and two rows
  EXPECT_EQ(psdtest::read_json(rig.record_dir(job) + "/job.json")["status"], "cancelled");
}

TEST(PsdBatch, CancelDuringTheWaitAfterALostContactEndsAtOnce) {
  psdtest::Rig rig(0.2);  // a 6 s wait after the lost contact
  rig.start_server();
  rig.start_sim({{"rules", json::parse(R"([{"type": "set-text-layer", "action": "silent"}])")}});
  const std::string id = rig.make_template();
  const std::string job = start(
      rig,
      {{"template_id", id}, {"excel_path", rig.sheet({{"一", "", ""}, {"二", "", ""}})}})["job_id"];
  const std::string log = rig.record_dir(job) + "/batch.log";
  const double deadline = app::monotonic_seconds() + 30;
  while (psdtest::read_text(log).find("[wait] ") == std::string::npos &&
         app::monotonic_seconds() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double cancelled_at = app::monotonic_seconds();
  rig.api("POST", "/api/psd-batch/cancel", {{"job_id", job}});
  json snap = rig.wait_done(job);
  EXPECT_LT(app::monotonic_seconds() - cancelled_at, 3.0);
  EXPECT_EQ(snap["status"], "cancelled");
  EXPECT_EQ(statuses(snap), std::vector<std::string>({"uncertain", "pending"}));
}

TEST(PsdBatch, CancelEndsTheWaitForPhotoshopAtOnceAndLeavesTheRowToRedo) {
  psdtest::Rig rig(1.0);  // the real 30 s wait for a text layer
  rig.start_server();
  rig.start_sim({{"rules", json::parse(R"([{"type": "set-text-layer", "action": "silent"}])")}});
  const std::string id = rig.make_template();
  const std::string job = start(
      rig,
      {{"template_id", id}, {"excel_path", rig.sheet({{"一", "", ""}, {"二", "", ""}})}})["job_id"];
  ASSERT_TRUE(rig.wait_sim_command("set-text-layer", "一"));
  const size_t closes = rig.sim_commands("close-document").size();
  const double cancelled_at = app::monotonic_seconds();
  EXPECT_EQ(rig.api("POST", "/api/psd-batch/cancel", {{"job_id", job}}).body, json({{"ok", true}}));
  json snap = rig.wait_done(job);
  EXPECT_LT(app::monotonic_seconds() - cancelled_at, 3.0);
  EXPECT_EQ(snap["status"], "cancelled");
  // Whether Photoshop finished the row is unknown, as after a lost contact: a resume redoes it.
  EXPECT_EQ(statuses(snap), std::vector<std::string>({"uncertain", "pending"}));
  EXPECT_EQ(snap["rows"][0]["error"], "已停止等待 Photoshop：这条命令是否执行完未能确认");
  EXPECT_EQ(rig.sim_commands("close-document").size(), closes);  // nothing sent after cancel
}

TEST(PsdBatch, StartChecksAnswerTheirTextsAndStartNothing) {
  psdtest::Rig rig;
  rig.start_server();
  rig.start_sim();
  const std::string id = rig.make_template();
  const std::string psd = rig.work() + "/bare.psd";
  std::ofstream(psd) << "8BPS";
  const std::string unbound = rig.api("POST", "/api/psd-template/import", {{"source_path", psd}})
                                  .body["template"]["template_id"];
  const std::string good = rig.sheet({{"一", "1", ""}});
  const std::string no_image_column = rig.sheet({{"一", "1"}}, {"标题", "价格"});
  const std::string header_only = rig.sheet({}, {"标题", "价格", "图片"});
  const std::tuple<json, int, std::string> cases[] = {
      {{{"excel_path", good}}, 400, "缺少 template_id 或 excel_path"},
      {{{"template_id", id}, {"excel_path", "  "}}, 400, "缺少 template_id 或 excel_path"},
      {{{"template_id", unbound}, {"excel_path", good}},
       400,
       "模板还没有绑定配置，请先完成图层绑定"},
      {{{"template_id", id}, {"excel_path", no_image_column}}, 400, "Excel 缺少列：图片"},
      {{{"template_id", id}, {"excel_path", header_only}}, 400, "Excel 没有数据行"},
      {{{"template_id", id}, {"excel_path", rig.work() + "/x.xlsx"}},
       400,
       "Excel 文件不存在：" + rig.work() + "/x.xlsx"},
      {{{"template_id", id},
        {"excel_path", good},
        {"resume_job_id", "0123456789abcdef0123456789abcdef"}},
       404,
       "找不到要续跑的任务：0123456789abcdef0123456789abcdef"},
      {{{"template_id", id}, {"excel_path", good}, {"resume_job_id", ".."}},
       404,
       "找不到要续跑的任务：.."},
      {{{"template_id", id}, {"excel_path", good}, {"resume_job_id", "../psd-batch"}},
       404,
       "找不到要续跑的任务：../psd-batch"},
  };
  for (const auto& [body, status, text] : cases) {
    json answer = start(rig, body, status);
    EXPECT_EQ(answer["error"], text) << body;
  }
  EXPECT_FALSE(fs::exists(rig.data_dir() + "/psd-batch"));
  EXPECT_EQ(rig.sim_commands("open-psd").size(), 1u);  // only the layer-tree read

  const std::pair<std::string, std::string> unknown[] = {
      {"GET", "/api/psd-batch/status?job_id=nope"},
      {"GET", "/api/psd-batch/open-output?job_id=nope"},
  };
  for (const auto& [method, target] : unknown) {
    auto r = rig.api(method, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body["error"], "任务不存在或已过期");
  }
  auto r = rig.api("POST", "/api/psd-batch/cancel", {{"job_id", "nope"}});
  EXPECT_EQ(r.status, 404);
}

}  // namespace
