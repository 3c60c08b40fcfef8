#include "app/onnx/onnx_runtime.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/common/cores.h"
#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/onnx/detail/ort_api.h"
#include "app/platform/dynamic_library.h"
#include "app/platform/paths.h"

namespace app::onnx {
using namespace detail;  // the C API's declarations
namespace {

// The opened library and the one environment every session of the process shares.
// Kept for the life of the process once loaded.
struct Runtime {
  std::unique_ptr<platform::DynamicLibrary> library;
  const OrtApi* api = nullptr;
  const OrtApiBase* base = nullptr;
  OrtEnv* env = nullptr;
};

std::mutex runtime_mutex;
Runtime* loaded_runtime = nullptr;  // guarded by runtime_mutex until set

std::string library_failure(const std::filesystem::path& path, const std::string& why) {
  return "无法加载 ONNX Runtime 运行库 " + platform::path_to_utf8(path) + "：" + why +
         "（可用环境变量 " + ORT_LIBRARY_ENV + " 指定 " + ORT_LIBRARY_FILE + " 的位置）";
}

// Throws OrtFailure with the runtime's text when `status` is an error, releasing it.
void check(const OrtApi& api, OrtStatus* status) {
  if (!status) return;
  std::string message = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  throw OrtFailure(message);
}

const Runtime& runtime() {
  std::lock_guard lock(runtime_mutex);
  if (loaded_runtime) return *loaded_runtime;
  const std::filesystem::path path = ort_library_path();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw OrtFailure(library_failure(path, "文件不存在"));
  }
  std::string why;
  std::unique_ptr<platform::DynamicLibrary> lib =
      platform::DynamicLibrary::open(platform::path_to_utf8(path), why);
  if (!lib) throw OrtFailure(library_failure(path, why));
  auto get_base = reinterpret_cast<OrtGetApiBaseFn>(lib->symbol("OrtGetApiBase", why));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  const OrtApi* api = base ? base->GetApi(kOrtApiVersion) : nullptr;
  if (!api) {
    throw OrtFailure(library_failure(
        path, "不是可用的 ONNX Runtime 运行库（缺少 OrtGetApiBase 或 API 版本过旧）"));
  }
  OrtEnv* env = nullptr;
  check(*api, api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "app", &env));
  loaded_runtime = new Runtime{std::move(lib), api, base, env};  // lives until the process ends
  return *loaded_runtime;
}

template <class T>
struct Releaser {
  void (*release)(T*) = nullptr;
  void operator()(T* p) const {
    if (p) release(p);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser<T>>;

// A name the runtime allocated with the default allocator.
std::string take_name(const OrtApi& api, OrtAllocator* allocator, char* name) {
  std::string out = name ? name : "";
  if (name) check(api, api.AllocatorFree(allocator, name));
  return out;
}

std::vector<std::string> available_providers(const OrtApi& api) {
  char** names = nullptr;
  int count = 0;
  check(api, api.GetAvailableProviders(&names, &count));
  std::vector<std::string> out(names, names + count);
  check(api, api.ReleaseAvailableProviders(names, count));
  return out;
}

}  // namespace

std::filesystem::path ort_library_path() {
  if (const std::string env = trim(platform::env_utf8(ORT_LIBRARY_ENV).value_or("")); !env.empty())
    return expand_home(env);
  auto dir = executable_dir();
  return dir ? *dir / ORT_LIBRARY_FILE : std::filesystem::path(ORT_LIBRARY_FILE);
}

int default_intra_op_threads() {
  // The cores this process may run on: more intra-op threads than that only spin.
  return std::max(static_cast<int>(app::usable_cores()), 1);
}

bool ort_loaded() {
  std::lock_guard lock(runtime_mutex);
  return loaded_runtime != nullptr;
}

std::string ort_version() { return runtime().base->GetVersionString(); }

struct OrtModel::Handles {
  const OrtApi* api = nullptr;
  Owned<OrtSession> session;
  Owned<OrtMemoryInfo> memory;
};

OrtModel::OrtModel() = default;
OrtModel::~OrtModel() = default;

std::unique_ptr<OrtModel> OrtModel::open(const std::filesystem::path& model,
                                         const SessionSettings& settings) {
  const Runtime& rt = runtime();
  const OrtApi& api = *rt.api;

  OrtSessionOptions* raw_options = nullptr;
  check(api, api.CreateSessionOptions(&raw_options));
  Owned<OrtSessionOptions> options(raw_options, {api.ReleaseSessionOptions});
  check(api, api.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL));
  check(api, api.SetIntraOpNumThreads(options.get(), settings.intra_op_threads));
  if (!settings.spin_between_runs) {
    check(api, api.AddSessionConfigEntry(options.get(), "session.intra_op.allow_spinning", "0"));
  }

  std::unique_ptr<OrtModel> m(new OrtModel());
  if (settings.prefer_coreml) {
    for (const std::string& name : available_providers(api)) {
      if (name != "CoreMLExecutionProvider") continue;
      std::string missing;
      auto append = reinterpret_cast<AppendCoreMLFn>(
          rt.library->symbol("OrtSessionOptionsAppendExecutionProvider_CoreML", missing));
      if (append) {
        check(api, append(options.get(), 0));
        m->providers_.push_back(name);
      }
    }
  }
  m->providers_.push_back("CPUExecutionProvider");  // always there, always last

  OrtSession* raw_session = nullptr;
  check(api, api.CreateSession(rt.env, model.c_str(), options.get(), &raw_session));
  m->h_ = std::make_unique<Handles>();
  m->h_->api = &api;
  m->h_->session = Owned<OrtSession>(raw_session, {api.ReleaseSession});

  size_t inputs = 0, outputs = 0;
  check(api, api.SessionGetInputCount(raw_session, &inputs));
  check(api, api.SessionGetOutputCount(raw_session, &outputs));
  if (inputs < 1 || outputs < 1) throw OrtFailure("模型没有输入或输出");
  OrtAllocator* allocator = nullptr;
  check(api, api.GetAllocatorWithDefaultOptions(&allocator));
  char* name = nullptr;
  check(api, api.SessionGetInputName(raw_session, 0, allocator, &name));
  m->input_name_ = take_name(api, allocator, name);
  name = nullptr;
  check(api, api.SessionGetOutputName(raw_session, 0, allocator, &name));
  m->output_name_ = take_name(api, allocator, name);

  OrtMemoryInfo* memory = nullptr;
  check(api, api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  m->h_->memory = Owned<OrtMemoryInfo>(memory, {api.ReleaseMemoryInfo});
  return m;
}

FloatTensor OrtModel::run(std::span<const float> input, std::span<const int64_t> shape) const {
  const OrtApi& api = *h_->api;
  OrtValue* raw_input = nullptr;
  // The runtime only reads the input; it does not take ownership of the buffer.
  check(api, api.CreateTensorWithDataAsOrtValue(h_->memory.get(), const_cast<float*>(input.data()),
                                                input.size_bytes(), shape.data(), shape.size(),
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw_input));
  Owned<OrtValue> in(raw_input, {api.ReleaseValue});

  const char* input_names[] = {input_name_.c_str()};
  const char* output_names[] = {output_name_.c_str()};
  const OrtValue* inputs[] = {in.get()};
  OrtValue* raw_output = nullptr;
  check(api,
        api.Run(h_->session.get(), nullptr, input_names, inputs, 1, output_names, 1, &raw_output));
  Owned<OrtValue> out(raw_output, {api.ReleaseValue});

  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  check(api, api.GetTensorTypeAndShape(out.get(), &raw_info));
  Owned<OrtTensorTypeAndShapeInfo> info(raw_info, {api.ReleaseTensorTypeAndShapeInfo});
  ONNXTensorElementDataType type{};
  check(api, api.GetTensorElementType(info.get(), &type));
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) throw OrtFailure("模型输出不是 32 位浮点张量");
  size_t rank = 0;
  check(api, api.GetDimensionsCount(info.get(), &rank));
  FloatTensor result;
  result.shape.resize(rank);
  check(api, api.GetDimensions(info.get(), result.shape.data(), rank));
  size_t count = 1;
  for (int64_t d : result.shape) {
    if (d < 0) throw OrtFailure("模型输出的形状无效");
    count *= static_cast<size_t>(d);
  }
  void* data = nullptr;
  check(api, api.GetTensorMutableData(out.get(), &data));
  const float* f = static_cast<const float*>(data);
  result.data.assign(f, f + count);
  return result;
}

}  // namespace app::onnx
