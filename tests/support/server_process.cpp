#include "support/server_process.h"

#include <stdexcept>

namespace testsupport {

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options options) {
  if (options.data_dir.empty()) {
    temp_ = std::make_unique<TempDir>();
    data_dir_ = temp_->path();
  } else {
    data_dir_ = options.data_dir;
  }
  port_ = free_port();
  // Bridge ports of their own, so servers of parallel tests never meet on 8787/8788.
  std::map<std::string, std::string> env = {{"ZELVOR_PORT", std::to_string(port_)},
                                            {"ZELVOR_APP_DATA_DIR", data_dir_},
                                            {"ZELVOR_BRIDGE_PORT", std::to_string(free_port())},
                                            {"ZELVOR_BRIDGE_WS_PORT", std::to_string(free_port())}};
  for (auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> argv = {server_path()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  process_ = std::make_unique<ChildProcess>(argv, env, false);
  if (options.wait_ready) {
    auto line = process_->wait_for_line("[server] READY port=");
    if (!line) throw std::runtime_error("server did not print READY: " + process_->stderr_text());
    ready_ = true;
    // The port actually served (flags and environment may have chosen another).
    port_ = std::stoi(line->substr(line->find("port=") + 5));
  }
}

}  // namespace testsupport
