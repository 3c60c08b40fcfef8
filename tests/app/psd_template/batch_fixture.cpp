#include "batch_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/common/clock.h"
#include "support/spreadsheet_fixtures.h"

namespace psdtest {
namespace fs = std::filesystem;

json template_layers() {
  return json::parse(R"([{"id": 11, "name": "标题", "kind": "text"},
                         {"id": 12, "name": "价格", "kind": "text"},
                         {"id": 13, "name": "主图", "kind": "smartObject"}])");
}

json template_variables() {
  return json::parse(R"([
    {"ps_id": 11, "type": "text", "label": "标题", "excel_field_key": "标题"},
    {"ps_id": 12, "type": "text", "label": "", "excel_field_key": "价格"},
    {"ps_id": 13, "type": "image", "label": "主图", "excel_field_key": "图片"}])");
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json read_json(const std::string& path) { return json::parse(read_text(path)); }

Rig::Rig(double time_scale) : scale_(time_scale) {
  data_dir_ = work_.path() + "/data";
  fs::create_directories(data_dir_);
  fs::create_directories(work_.path() + "/sim-saves");
}

Rig::~Rig() {
  stop_sim();
  server_.reset();
}

void Rig::start_server() {
  testsupport::ServerProcess::Options options;
  options.data_dir = data_dir_;
  std::ostringstream scale;
  scale << scale_;
  options.env["ZELVOR_PSD_BATCH_TIME_SCALE"] = scale.str();
  server_ = std::make_unique<testsupport::ServerProcess>(options);
}

void Rig::kill_server() {
  server_->process().send_signal(SIGKILL);
  server_->process().wait_exit(std::chrono::seconds(10));
}

void Rig::stop_sim() {
  if (!sim_) return;
  sim_->send_signal(SIGTERM);
  sim_->wait_exit(std::chrono::seconds(5));
  sim_.reset();
}

void Rig::start_sim(const json& script) {
  stop_sim();
  json full = script;
  if (!full.contains("layers")) full["layers"] = template_layers();
  const std::string script_path = work_.path() + "/sim-script.json";
  std::ofstream(script_path) << full.dump();
  std::error_code ignored;
  std::filesystem::remove(command_log(), ignored);
  const json status = api("GET", "/api/bridge/status").body;
  sim_ = std::make_unique<testsupport::ChildProcess>(
      std::vector<std::string>{testsupport::node_path(),
                               std::string(APP_SOURCE_DIR) + "/tests/peers/psd_photoshop_sim.js",
                               "--http-port", std::to_string(status["bridge_port"].get<int>()),
                               "--ws-port", std::to_string(status["ws_port"].get<int>()),
                               "--save-dir", work_.path() + "/sim-saves", "--script", script_path,
                               "--command-log", command_log()},
      std::map<std::string, std::string>{}, false);
  ASSERT_TRUE(sim_->wait_for_line("SIM READY")) << sim_->stderr_text();
}

Reply Rig::api(const std::string& method, const std::string& target, const json& body) {
  auto reply = server_->request(method, target, body.is_null() ? "" : body.dump());
  Reply out;
  out.status = reply.status;
  out.body = json::parse(reply.body, nullptr, false);
  return out;
}

std::string Rig::make_template() {
  const std::string psd = work_.path() + "/模板.psd";
  std::ofstream(psd, std::ios::binary) << "8BPS fake template";
  Reply imported =
      api("POST", "/api/psd-template/import", {{"source_path", psd}, {"name", "主图模板"}});
  EXPECT_EQ(imported.status, 200) << imported.body;
  const std::string id = imported.body["template"]["template_id"];
  Reply tree = api("POST", "/api/psd-template/layer-tree", {{"template_id", id}});
  EXPECT_EQ(tree.status, 200) << tree.body;
  Reply saved = api("POST", "/api/psd-template/save-config",
                    {{"template_id", id},
                     {"variables", template_variables()},
                     {"field_definitions",
                      json::parse(R"([{"key": "标题"}, {"key": "价格"}, {"key": "图片"}])")}});
  EXPECT_EQ(saved.status, 200) << saved.body;
  return id;
}

std::string Rig::sheet(const std::vector<std::vector<std::string>>& rows,
                       const std::vector<std::string>& header) {
  std::vector<std::vector<std::string>> all = {header};
  all.insert(all.end(), rows.begin(), rows.end());
  const std::string path = work_.path() + "/sheet-" + std::to_string(++sheets_) + ".xlsx";
  testsupport::write_xlsx_rows(path, all);
  return path;
}

std::string Rig::image(const std::string& name) {
  const std::string path = work_.path() + "/" + name;
  std::ofstream(path, std::ios::binary) << "\x89PNG fake " << name;
  return path;
}

json Rig::wait_done(const std::string& job_id, double seconds) {
  const double deadline = app::monotonic_seconds() + seconds;
  json snap;
  while (app::monotonic_seconds() < deadline) {
    snap = api("GET", "/api/psd-batch/status?job_id=" + job_id).body;
    if (snap.value("status", "") != "running") {
      // The status changes in memory just before job.json is rewritten with it.
      const std::string record = record_dir(job_id) + "/job.json";
      for (int i = 0; i < 200; ++i) {
        try {
          if (read_json(record)["status"] == snap["status"]) break;
        } catch (...) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return snap;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "job still running: " << snap;
  return snap;
}

std::string Rig::command_log() const { return work_.path() + "/sim-commands.log"; }

// Read from the stand-in's own log, written before each command runs: whatever result the
// server has seen, its command's line is already there.
std::vector<std::string> Rig::sim_command_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(command_log());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<json> Rig::sim_commands(const std::string& type) {
  std::vector<json> out;
  const std::string head = "SIM command " + type + " ";
  for (const auto& line : sim_command_lines())
    if (line.rfind(head, 0) == 0) out.push_back(json::parse(line.substr(head.size())));
  return out;
}

bool Rig::wait_sim_command(const std::string& type, const std::string& needle, int ms) {
  const double deadline = app::monotonic_seconds() + ms / 1000.0;
  const std::string head = "SIM command " + type + " ";
  while (app::monotonic_seconds() < deadline) {
    for (const auto& line : sim_command_lines())
      if (line.rfind(head, 0) == 0 && line.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Rig::record_dir(const std::string& job_id) const {
  return data_dir_ + "/psd-batch/" + job_id;
}

}  // namespace psdtest
