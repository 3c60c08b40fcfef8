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
  std::vector<std::string> argv = {options.program.empty() ? server_path() : options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  bool own_api_port = !options.env.count("ZELVOR_PORT");
  for (const auto& a : options.args)
    if (a == "--port") own_api_port = false;
  const bool own_bridge_ports =
      !options.env.count("ZELVOR_BRIDGE_PORT") && !options.env.count("ZELVOR_BRIDGE_WS_PORT");

  // Free ports can be taken by a parallel test between free_port() and the bind: a start
  // that lost such a race on a port chosen here is retried with fresh ports.
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == 3 || !options.wait_ready;
    port_ = free_port();
    // Bridge ports of their own, so servers of parallel tests never meet on 8787/8788.
    std::map<std::string, std::string> env = {
        {"ZELVOR_PORT", std::to_string(port_)},
        {"ZELVOR_APP_DATA_DIR", data_dir_},
        {"ZELVOR_BRIDGE_PORT", std::to_string(free_port())},
        {"ZELVOR_BRIDGE_WS_PORT", std::to_string(free_port())}};
    for (auto& [k, v] : options.env) env[k] = v;
    process_ = std::make_unique<ChildProcess>(argv, env, false);
    if (!options.wait_ready) return;
    auto line = process_->wait_for_line("[server] READY port=");
    if (!line) {
      if (!last && own_api_port && process_->wait_exit(std::chrono::seconds(5)) == 3) continue;
      throw std::runtime_error("server did not print READY: " + process_->stderr_text());
    }
    if (!last && own_bridge_ports &&
        process_->wait_for_line("[server] Bridge init failed: ", std::chrono::milliseconds(0)))
      continue;
    ready_ = true;
    // The port actually served (flags and environment may have chosen another).
    port_ = std::stoi(line->substr(line->find("port=") + 5));
    return;
  }
}

}  // namespace testsupport
