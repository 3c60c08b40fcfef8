// The rig of the template route and batch tests: a server process on a data folder
// that outlives it (so a killed server can be started again on the same records),
// the Photoshop stand-in with a script, spreadsheets written by libxlsxwriter.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/server_process.h"

namespace psdtest {

using nlohmann::json;

struct Reply {
  int status = 0;
  json body;
};

// Layers of the stand-in's document and the bindings made from them: 标题 (text,
// layer 11), 价格 (text, layer 12, no label), 图片 (image, layer 13, label 主图).
json template_layers();
json template_variables();

class Rig {
 public:
  // `time_scale` shortens every wait of a batch (ZELVOR_PSD_BATCH_TIME_SCALE).
  explicit Rig(double time_scale = 0.01);
  ~Rig();

  void start_server();
  void kill_server();  // SIGKILL, and waits until it is gone
  // (Re)starts the stand-in with `script` (see psd_photoshop_sim.js).
  void start_sim(const json& script = json::object());
  void stop_sim();

  Reply api(const std::string& method, const std::string& target, const json& body = nullptr);
  // Imports a template, reads its layer tree through the stand-in and binds it.
  std::string make_template();
  // A spreadsheet with the header 标题, 价格, 图片 and `rows` under it.
  std::string sheet(const std::vector<std::vector<std::string>>& rows,
                    const std::vector<std::string>& header = {"标题", "价格", "图片"});
  std::string image(const std::string& name);
  // Polls the job until it is no longer running and job.json holds its final status.
  json wait_done(const std::string& job_id, double seconds = 60);
  // Payloads of the commands of `type` the stand-in received, in order.
  std::vector<json> sim_commands(const std::string& type);
  // Waits until the stand-in received a command of `type` whose payload text holds
  // `needle`.
  bool wait_sim_command(const std::string& type, const std::string& needle, int ms = 20000);

  const std::string& data_dir() const { return data_dir_; }
  const std::string& work() const { return work_.path(); }
  std::string record_dir(const std::string& job_id) const;
  testsupport::ServerProcess& server() { return *server_; }

 private:
  std::string command_log() const;
  std::vector<std::string> sim_command_lines() const;

  double scale_;
  testsupport::TempDir work_;
  std::string data_dir_;
  int sheets_ = 0;
  std::unique_ptr<testsupport::ServerProcess> server_;
  std::unique_ptr<testsupport::ChildProcess> sim_;
};

json read_json(const std::string& path);
std::string read_text(const std::string& path);

}  // namespace psdtest
