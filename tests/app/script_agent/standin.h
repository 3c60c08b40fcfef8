// The stand-in osascript (tests/peers/photoshop/osascript) and a stand-in applications
// folder, selected through the test-only settings of jsx_exec.h.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace script_test {

inline std::string standin_osascript() {
  return std::string(APP_SOURCE_DIR) + "/tests/peers/photoshop/osascript";
}

// A temporary applications folder with one Photoshop, a state file for the stand-in and
// its argument log.
class StandIn {
 public:
  StandIn() { std::filesystem::create_directories(apps() / "Adobe Photoshop 2026.app"); }
  std::filesystem::path root() const { return temp_.path(); }
  std::filesystem::path apps() const { return root() / "Applications"; }
  std::filesystem::path state_file() const { return root() / "ps-state.json"; }
  std::filesystem::path log_file() const { return root() / "osascript-log.jsonl"; }

  void set_state(const nlohmann::json& state) const { std::ofstream(state_file()) << state.dump(); }
  void open_document(const nlohmann::json& document) const {
    set_state({{"mode", "photoshop"}, {"document", document}});
  }
  nlohmann::json state() const {
    std::ifstream in(state_file());
    return nlohmann::json::parse(in);
  }
  // The argument vectors the stand-in was started with, in order.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_file());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The environment that selects the stand-in.
  std::map<std::string, std::string> env() const {
    return {{"ZELVOR_TEST_OSASCRIPT", standin_osascript()},
            {"ZELVOR_TEST_APPLICATIONS_DIR", apps().string()},
            {"FAKE_PS_STATE", state_file().string()},
            {"FAKE_OSASCRIPT_LOG", log_file().string()}};
  }

 private:
  testsupport::TempDir temp_;
};

}  // namespace script_test
