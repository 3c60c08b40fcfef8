// Where the network files are, and each network loaded once per process.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app/common/fs.h"
#include "app/common/log.h"
#include "app/common/text.h"
#include "app/platform/paths.h"
#include "app/text_net/detail/networks.h"
#include "app/text_net/text_net.h"

namespace app::text_net {
namespace fs = std::filesystem;

namespace {

std::atomic<void (*)(std::string_view)> log_sink{&app::log_line};
void note(const std::string& line) { log_sink.load()(line); }

// One load attempt per network per process: a missing or broken file stays absent
// until restart, so a batch never pays for a failing load per image.
template <class T>
struct Once {
  std::once_flag flag;
  std::shared_ptr<const T> value;
};

std::shared_ptr<const onnx::OrtModel> open_model(const fs::path& file, const char* what) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    note(std::string("[text-net] ") + what + "_missing path=" + platform::path_to_utf8(file));
    return nullptr;
  }
  try {
    auto model = onnx::OrtModel::open(
        file, {.intra_op_threads = onnx::default_intra_op_threads(), .prefer_coreml = false});
    note(std::string("[text-net] ") + what + "_loaded path=" + platform::path_to_utf8(file));
    return model;
  } catch (const onnx::OrtFailure& e) {
    note(std::string("[text-net] WARN ") + what +
         "_load_failed path=" + platform::path_to_utf8(file) + " error=\"" + e.what() + "\"");
    return nullptr;
  }
}

}  // namespace

void set_log_sink(void (*sink)(std::string_view line)) {
  log_sink.store(sink ? sink : &app::log_line);
}

fs::path model_dir() {
  if (const auto env = platform::env_utf8(MODEL_DIR_ENV); env && !trim(*env).empty()) {
    return expand_home(trim(*env));
  }

  auto dir = executable_dir();
  return dir ? *dir : fs::path(".");
}

const char* detector_name(Detector d) { return d == Detector::kNetwork ? "network" : "classical"; }

bool detector_available() { return detail::detection_model() != nullptr; }
bool reader_available() { return detail::recognizer() != nullptr; }

namespace detail {

std::shared_ptr<const onnx::OrtModel> detection_model() {
  static Once<onnx::OrtModel> once;
  std::call_once(once.flag,
                 [] { once.value = open_model(model_dir() / DETECTION_MODEL_FILE, "detector"); });
  return once.value;
}

std::shared_ptr<const Recognizer> recognizer() {
  static Once<Recognizer> once;
  std::call_once(once.flag, [] {
    auto symbols = load_symbols(model_dir() / DICTIONARY_FILE);
    if (symbols.size() < 3) {
      note("[text-net] reader_missing path=" +
           platform::path_to_utf8(model_dir() / DICTIONARY_FILE));
      return;
    }
    auto model = open_model(model_dir() / RECOGNITION_MODEL_FILE, "reader");
    if (!model) return;
    once.value =
        std::make_shared<const Recognizer>(Recognizer{std::move(model), std::move(symbols)});
  });
  return once.value;
}

std::vector<std::string> load_symbols(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::vector<std::string> out{""};  // the CTC blank
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  out.push_back(" ");
  return out;
}

}  // namespace detail
}  // namespace app::text_net
