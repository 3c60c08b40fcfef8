#include "app/providers/fake_provider.h"

#include <stdexcept>

namespace providers_test {

FakeProvider::FakeProvider(const std::string& cert, const std::string& key,
                           const std::vector<std::string>& extra_args) {
  // Port 0: the peer binds a port of its own and names it, so no parallel test can take
  // it between a choice made here and the bind.
  std::string script = std::string(APP_SOURCE_DIR) + "/tests/peers/fake_openai_provider.js";
  std::vector<std::string> argv{
      testsupport::node_path(), script, "--port", "0", "--cert", cert, "--key", key};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<testsupport::ChildProcess>(argv);
  const auto ready = process_->wait_for_line("[fake-provider] READY port=");
  if (!ready) throw std::runtime_error("fake provider did not start: " + process_->stderr_text());
  port_ = std::stoi(ready->substr(ready->find("port=") + 5));
}

}  // namespace providers_test
