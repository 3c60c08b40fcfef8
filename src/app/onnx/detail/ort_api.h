// Our own declaration of the part of the ONNX Runtime C API this area uses: the
// entry point and the first 131 slots of its function table (API version 5). It
// declares the ONNX Runtime C API, Copyright (c) Microsoft Corporation, MIT; the
// names, order and types are those of the published interface, written down here
// because no package of this platform ships its headers. Slots we do not call are
// padding; the static_asserts pin the offsets of the ones we do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace app::onnx::detail {

extern "C" {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;

enum OrtLoggingLevel : int { ORT_LOGGING_LEVEL_WARNING = 2, ORT_LOGGING_LEVEL_ERROR = 3 };
enum GraphOptimizationLevel : int { ORT_ENABLE_ALL = 99 };
enum ONNXTensorElementDataType : int { ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1 };
enum OrtAllocatorType : int { OrtArenaAllocator = 1 };
enum OrtMemType : int { OrtMemTypeDefault = 0 };

// Every entry point uses the plain C calling convention on the platforms we build for.
struct OrtApi {
  void* slot0_;  // CreateStatus
  void* slot1_;  // GetErrorCode
  const char* (*GetErrorMessage)(const OrtStatus* status);
  OrtStatus* (*CreateEnv)(OrtLoggingLevel level, const char* logid, OrtEnv** out);
  void* slot4_6_[3];
  // The model path is ONNX Runtime's ORTCHAR_T string: UTF-16 on Windows, UTF-8 elsewhere
  // (std::filesystem::path::c_str() of the platform either way).
  OrtStatus* (*CreateSession)(const OrtEnv* env,
                              const std::filesystem::path::value_type* model_path,
                              const OrtSessionOptions* options, OrtSession** out);
  void* slot8_;  // CreateSessionFromArray
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options,
                    const char* const* input_names, const OrtValue* const* inputs, size_t input_len,
                    const char* const* output_names, size_t output_names_len, OrtValue** outputs);
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** options);
  void* slot11_22_[12];
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options,
                                                 GraphOptimizationLevel level);
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int intra_op_num_threads);
  void* slot25_29_[5];
  OrtStatus* (*SessionGetInputCount)(const OrtSession* session, size_t* out);
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, size_t* out);
  void* slot32_35_[4];
  OrtStatus* (*SessionGetInputName)(const OrtSession* session, size_t index,
                                    OrtAllocator* allocator, char** value);
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, size_t index,
                                     OrtAllocator* allocator, char** value);
  void* slot38_48_[11];
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* p_data,
                                               size_t p_data_len, const int64_t* shape,
                                               size_t shape_len, ONNXTensorElementDataType type,
                                               OrtValue** out);
  void* slot50_;  // IsTensor
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);
  void* slot52_59_[8];
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info,
                                     ONNXTensorElementDataType* out);
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, int64_t* dim_values,
                              size_t dim_values_length);
  void* slot63_64_[2];
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);
  void* slot66_68_[3];
  OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type,
                                    OrtMemoryInfo** out);
  void* slot70_75_[6];
  OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* p);
  void* slot77_;  // AllocatorGetInfo
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
  void* slot79_91_[13];
  void (*ReleaseEnv)(OrtEnv* input);
  void (*ReleaseStatus)(OrtStatus* input);
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* input);
  void (*ReleaseSession)(OrtSession* input);
  void (*ReleaseValue)(OrtValue* input);
  void (*ReleaseRunOptions)(OrtRunOptions* input);
  void (*ReleaseTypeInfo)(OrtTypeInfo* input);
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* input);
  void (*ReleaseSessionOptions)(OrtSessionOptions* input);
  void* slot101_124_[24];
  OrtStatus* (*GetAvailableProviders)(char*** out_ptr, int* provider_length);
  OrtStatus* (*ReleaseAvailableProviders)(char** ptr, int providers_length);
  void* slot127_129_[3];
  OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions* options, const char* config_key,
                                      const char* config_value);
};

struct OrtApiBase {
  const OrtApi* (*GetApi)(uint32_t version);  // null when the version is not served
  const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();
// macOS builds export this beside the table; it is looked up with dlsym when present.
using AppendCoreMLFn = OrtStatus* (*)(OrtSessionOptions* options, uint32_t coreml_flags);

}  // extern "C"

// Every slot up to 130 exists from this version on; newer runtimes serve it unchanged.
inline constexpr uint32_t kOrtApiVersion = 5;

#define ORT_SLOT(member, n) \
  static_assert(offsetof(OrtApi, member) == (n) * sizeof(void*), #member " is not slot " #n)
ORT_SLOT(GetErrorMessage, 2);
ORT_SLOT(CreateEnv, 3);
ORT_SLOT(CreateSession, 7);
ORT_SLOT(Run, 9);
ORT_SLOT(CreateSessionOptions, 10);
ORT_SLOT(SetSessionGraphOptimizationLevel, 23);
ORT_SLOT(SetIntraOpNumThreads, 24);
ORT_SLOT(SessionGetInputCount, 30);
ORT_SLOT(SessionGetInputName, 36);
ORT_SLOT(SessionGetOutputName, 37);
ORT_SLOT(CreateTensorWithDataAsOrtValue, 49);
ORT_SLOT(GetTensorMutableData, 51);
ORT_SLOT(GetTensorElementType, 60);
ORT_SLOT(GetDimensionsCount, 61);
ORT_SLOT(GetDimensions, 62);
ORT_SLOT(GetTensorTypeAndShape, 65);
ORT_SLOT(CreateCpuMemoryInfo, 69);
ORT_SLOT(AllocatorFree, 76);
ORT_SLOT(GetAllocatorWithDefaultOptions, 78);
ORT_SLOT(ReleaseEnv, 92);
ORT_SLOT(ReleaseValue, 96);
ORT_SLOT(ReleaseSessionOptions, 100);
ORT_SLOT(GetAvailableProviders, 125);
ORT_SLOT(ReleaseAvailableProviders, 126);
ORT_SLOT(AddSessionConfigEntry, 130);
#undef ORT_SLOT
static_assert(sizeof(OrtApi) == 131 * sizeof(void*));
static_assert(sizeof(OrtApiBase) == 2 * sizeof(void*));

}  // namespace app::onnx::detail
