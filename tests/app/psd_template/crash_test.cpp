// A batch survives its process: SIGKILL at several points of a batch, start the server
// again on the same data folder, resume, and every row ends ok with its PSD while the
// rows that had finished before the kill are not redone.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "app/common/clock.h"
#include "batch_fixture.h"

namespace {

using psdtest::json;
namespace fs = std::filesystem;

constexpr int kRows = 5;

bool wait_until(const std::function<bool()>& done, double seconds = 30) {
  const double deadline = app::monotonic_seconds() + seconds;
  while (app::monotonic_seconds() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

json row_file(psdtest::Rig& rig, const std::string& job, int i) {
  const std::string path = rig.record_dir(job) + "/rows/row-" + std::to_string(i) + ".result.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return nullptr;
  try {
    return psdtest::read_json(path);
  } catch (...) {
    return nullptr;
  }
}

struct KillPoint {
  const char* name;
  json script;  // the stand-in's script during the first run; null: no Photoshop at all
  // Returns once the batch reached the point to kill at.
  std::function<bool(psdtest::Rig&, const std::string& job)> reached;
  size_t finished_rows;  // rows ok on disk at the kill
};

class Crash : public testing::TestWithParam<KillPoint> {};

TEST_P(Crash, ResumeAfterSigkillRedoesOnlyWhatDidNotFinish) {
  const KillPoint& point = GetParam();
  psdtest::Rig rig;
  rig.start_server();
  rig.start_sim(point.script.is_null() ? json::object() : point.script);
  const std::string id = rig.make_template();
  if (point.script.is_null()) rig.stop_sim();
  const std::string img = rig.image("商品.png");
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= kRows; ++i)
    rows.push_back({"商品" + std::to_string(i), std::to_string(i * 10), i % 2 ? img : ""});
  const std::string sheet = rig.sheet(rows);
  const std::string out = rig.work() + "/out";
  auto started = rig.api("POST", "/api/psd-batch/start",
                         {{"template_id", id}, {"excel_path", sheet}, {"output_dir", out}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string job = started.body["job_id"];
  ASSERT_TRUE(point.reached(rig, job)) << point.name;
  rig.kill_server();

  std::set<int> finished;
  for (int i = 0; i < kRows; ++i) {
    json row = row_file(rig, job, i);
    if (!row.is_null() && row["status"] == "ok") finished.insert(i);
  }
  EXPECT_EQ(finished.size(), point.finished_rows);

  rig.start_server();
  rig.start_sim();
  auto resumed = rig.api(
      "POST", "/api/psd-batch/start",
      {{"template_id", id}, {"excel_path", sheet}, {"output_dir", out}, {"resume_job_id", job}});
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  json snap = rig.wait_done(resumed.body["job_id"]);
  EXPECT_EQ(snap["status"], "completed");
  EXPECT_EQ(snap["ok_count"], kRows) << snap;
  std::set<std::string> saved;
  for (const auto& p : rig.sim_commands("save-psd-as"))
    saved.insert(fs::path(p["file_path"]).filename());
  for (int i = 0; i < kRows; ++i) {
    const std::string name = "row-" + std::to_string(i + 1) + ".psd";
    EXPECT_EQ(snap["rows"][i]["output_path"], out + "/" + name);
    EXPECT_EQ(saved.count(name), finished.count(i) ? 0u : 1u) << name << " at " << point.name;
    json psd = psdtest::read_json(out + "/" + name);
    EXPECT_EQ(psd["texts"]["11"], rows[i][0]);
    EXPECT_EQ(psd["texts"]["12"], rows[i][1]);
    EXPECT_EQ(psd["images"].contains("13"), !rows[i][2].empty());
  }
  EXPECT_EQ(rig.sim_commands("open-psd").size(), kRows - finished.size());
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, Crash,
    testing::Values(
        // Records written, no row has reached Photoshop (none is connected).
        KillPoint{"before_first_row", nullptr,
                  [](psdtest::Rig& rig, const std::string& job) {
                    return wait_until(
                        [&] { return fs::exists(rig.record_dir(job) + "/job.json"); });
                  }},
        // Photoshop holds the third row's save: two rows finished, one running.
        KillPoint{"mid_row", json::parse(R"({"rules": [{"type": "save-psd-as",
                                  "when_ends": {"file_path": "row-3.psd"}, "action": "silent"}]})"),
                  [](psdtest::Rig& rig, const std::string& job) {
                    if (!rig.wait_sim_command("save-psd-as", "row-3.psd")) return false;
                    // job.json still says pending: only the row files know rows 0 and 1
                    // finished.
                    json record = psdtest::read_json(rig.record_dir(job) + "/job.json");
                    EXPECT_EQ(record["rows"][0]["status"], "pending");
                    EXPECT_EQ(row_file(rig, job, 0)["status"], "ok");
                    EXPECT_EQ(row_file(rig, job, 2)["status"], "running");
                    return true;
                  },
                  2},
        // Killed the moment the second row's file says ok.
        KillPoint{"right_after_a_row",
                  json::parse(R"({"rules": [{"type": "set-text-layer", "when": {"text": "商品3"},
                                  "action": "delay", "ms": 3000}]})"),
                  [](psdtest::Rig& rig, const std::string& job) {
                    return wait_until([&] {
                      json row = row_file(rig, job, 1);
                      return !row.is_null() && row["status"] == "ok";
                    });
                  },
                  2}),
    [](const testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

}  // namespace
