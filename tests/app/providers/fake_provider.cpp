#include "app/providers/fake_provider.h"

#include <stdexcept>

namespace providers_test {

FakeProvider::FakeProvider(const std::string& cert, const std::string& key,
                           const std::vector<std::string>& extra_args) {
  port_ = testsupport::free_port();
  std::string script = std::string(APP_SOURCE_DIR) + "/tests/peers/fake_openai_provider.js";
  std::vector<std::string> argv{testsupport::node_path(),
                                script,
                                "--port",
                                std::to_string(port_),
                                "--cert",
                                cert,
                                "--key",
                                key};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<testsupport::ChildProcess>(argv);
  if (!process_->wait_for_line("[fake-provider] READY")) {
    throw std::runtime_error("fake provider did not start: " + process_->stderr_text());
  }
}

}  // namespace providers_test
