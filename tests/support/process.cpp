// The parts of the test support every system has: where the programs under test are,
// and temporary folders.
#include "support/process.h"

#include <cstdlib>
#include <filesystem>

#include "app/platform/files.h"

namespace testsupport {

std::string windows_build_dir() {
  const char* dir = std::getenv("APP_TEST_WINDOWS_BUILD");
  return dir ? dir : "";
}

std::string server_path() {
  const std::string windows = windows_build_dir();
  return windows.empty() ? native_server_path() : windows + "/server.exe";
}

std::string native_server_path() { return std::string(APP_BINARY_DIR) + "/server"; }

std::string text_toolkit_path() {
  const std::string windows = windows_build_dir();
  return windows.empty() ? std::string(APP_BINARY_DIR) + "/text-toolkit"
                         : windows + "/text-toolkit.exe";
}

TempDir::TempDir() : path_(app::platform::make_temp_folder("zelvor-test-").string()) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
