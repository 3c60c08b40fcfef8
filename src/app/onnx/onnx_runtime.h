// The neural-network runtime of the process: ONNX Runtime opened at run time through the
// platform's dynamic-library loader (the build needs none of its files), one environment
// shared by every model, and one small RAII class per loaded model (the cutout, the text
// networks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace app::onnx {

// Environment variable naming the runtime library file; wins over the copy beside
// the executable, and a missing file then fails (it never falls back).
inline constexpr const char* ORT_LIBRARY_ENV = "ZELVOR_ORT_LIBRARY";
#if defined(__APPLE__)
inline constexpr const char* ORT_LIBRARY_FILE = "libonnxruntime.dylib";
#elif defined(_WIN32)
inline constexpr const char* ORT_LIBRARY_FILE = "onnxruntime.dll";
#else
inline constexpr const char* ORT_LIBRARY_FILE = "libonnxruntime.so.1";
#endif

// The library file that will be opened: ZELVOR_ORT_LIBRARY when set and not blank,
// else ORT_LIBRARY_FILE beside the executable.
std::filesystem::path ort_library_path();

// A failure of the runtime or of loading it; what() is the user's text (Chinese
// where it is ours, the runtime's own text where it comes from the runtime).
class OrtFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FloatTensor {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

struct SessionSettings {
  int intra_op_threads = 0;   // 0: the runtime's default
  bool prefer_coreml = true;  // add the CoreML provider first when the runtime has it
  // false: the intra-op threads sleep as soon as a run ends instead of spinning for the
  // next one, leaving the cores to the work around the runs (decoding, resizing,
  // encoding) of a model that runs once per picture.
  bool spin_between_runs = true;
};

// One loaded model. run() may be called from several threads at once (the runtime
// allows concurrent runs on one session). Not copyable.
class OrtModel {
 public:
  // Opens the runtime library (once per process; a failure is retried next time) and
  // loads `model`. Throws OrtFailure.
  static std::unique_ptr<OrtModel> open(const std::filesystem::path& model,
                                        const SessionSettings& settings);
  ~OrtModel();
  OrtModel(const OrtModel&) = delete;
  OrtModel& operator=(const OrtModel&) = delete;

  // Runs the model with one float tensor as its first input and returns its first
  // output, which must be a float tensor. Throws OrtFailure with the runtime's text.
  FloatTensor run(std::span<const float> input, std::span<const int64_t> shape) const;

  // The execution providers the session was given, in order (e.g. {"CPUExecutionProvider"}).
  const std::vector<std::string>& providers() const { return providers_; }
  const std::string& input_name() const { return input_name_; }
  const std::string& output_name() const { return output_name_; }

 private:
  struct Handles;
  OrtModel();
  std::unique_ptr<Handles> h_;
  std::vector<std::string> providers_;
  std::string input_name_;
  std::string output_name_;
};

// Threads for one session's intra-op pool: the machine's cores, at least 2.
int default_intra_op_threads();

// Whether the runtime library has been loaded in this process (it then stays).
bool ort_loaded();

// The runtime's version text ("1.30.0"); throws OrtFailure when it cannot be loaded.
std::string ort_version();

}  // namespace app::onnx
