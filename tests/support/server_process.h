// Test support: the real server executable on a free port with a fresh data folder.
// A start that loses a race for a port this helper chose (another test bound it first)
// is retried with fresh ports, up to three starts.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"

namespace testsupport {

class ServerProcess {
 public:
  struct Options {
    std::string program;                     // empty: server_path()
    std::vector<std::string> args;           // after the program name
    std::map<std::string, std::string> env;  // over ZELVOR_PORT / ZELVOR_APP_DATA_DIR
    std::string data_dir;                    // empty: a fresh temporary folder
    bool wait_ready = true;                  // wait for the READY line in the constructor
  };

  ServerProcess();
  explicit ServerProcess(Options options);

  int port() const { return port_; }
  const std::string& data_dir() const { return data_dir_; }
  ChildProcess& process() { return *process_; }
  // Whether the READY line arrived (always true after the constructor when wait_ready);
  // port() is then the port it names.
  bool ready() const { return ready_; }

  HttpReply request(const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& extra_headers = "",
                    int silence_ms = 120000) const {
    return http_request(port_, method, target, body, extra_headers, silence_ms);
  }

 private:
  std::unique_ptr<TempDir> temp_;
  std::string data_dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
