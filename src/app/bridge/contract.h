// The command contract with the Photoshop plug-in: the command types the back end
// sends, the payload and result field names, and how a result is read. Plain
// constants and pure functions; no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::bridge {

// Command types the back end sends itself.
namespace cmd {
inline constexpr std::string_view kOpenPsd = "open-psd";
inline constexpr std::string_view kListLayers = "list-layers";
inline constexpr std::string_view kReplaceSmartObject = "replace-smart-object";
inline constexpr std::string_view kSetTextLayer = "set-text-layer";
inline constexpr std::string_view kSavePsdAs = "save-psd-as";
inline constexpr std::string_view kCloseDocument = "close-document";
// Types the front end sends through the command route, passed on unchanged.
inline constexpr std::string_view kImportResults = "import-results";
inline constexpr std::string_view kImportLayerStack = "import-layer-stack";
inline constexpr std::string_view kExportActiveLayer = "export-active-layer";
inline constexpr std::string_view kExportDocumentCanvas = "export-document-canvas";
}  // namespace cmd

// Payload and result field names.
namespace field {
inline constexpr const char* kFilePath = "file_path";
inline constexpr const char* kFilePaths = "file_paths";
inline constexpr const char* kLayers = "layers";
inline constexpr const char* kName = "name";
inline constexpr const char* kTarget = "target";
inline constexpr const char* kWidth = "width";
inline constexpr const char* kHeight = "height";
inline constexpr const char* kGroupName = "group_name";
inline constexpr const char* kSlot = "slot";
inline constexpr const char* kDocumentId = "document_id";
inline constexpr const char* kDocumentName = "document_name";
inline constexpr const char* kLayerId = "layer_id";
inline constexpr const char* kText = "text";
inline constexpr const char* kMaxDepth = "max_depth";
inline constexpr const char* kMaxCount = "max_count";
inline constexpr const char* kFallback = "fallback";
inline constexpr const char* kPluginPath = "plugin_path";
inline constexpr const char* kFormat = "format";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kError = "error";
inline constexpr const char* kDetails = "details";
inline constexpr const char* kDeviceId = "device_id";
inline constexpr const char* kPluginVersion = "plugin_version";
}  // namespace field

// Defaults the layer-tree reader sends with list-layers.
inline constexpr int LIST_LAYERS_MAX_DEPTH = 6;
inline constexpr int LIST_LAYERS_MAX_COUNT = 500;

// Text shown when a failed result carries no error text of its own.
inline constexpr const char* PLUGIN_FAILED_TEXT = "Photoshop 插件执行失败";
// Result given to the waiter of a command dropped because too many went unanswered.
inline constexpr const char* COMMAND_DROPPED_TEXT =
    "等待 Photoshop 处理的命令过多，这条命令已被丢弃，请确认插件面板已打开后重试";

// A result is a failure only when it is an object whose "ok" is exactly false.
bool result_is_failure(const nlohmann::json& result);
// The failure's "error" as text, or PLUGIN_FAILED_TEXT when missing or empty.
std::string result_error_text(const nlohmann::json& result);
// The failure's "details", or null when missing.
nlohmann::json result_details(const nlohmann::json& result);

// Every path a payload makes fetchable: non-empty entries of "file_paths", a
// non-empty "file_path", and the non-empty "file_path" of each object in "layers".
// Non-text values are taken in their JSON text form.
std::vector<std::string> payload_file_paths(const nlohmann::json& payload);

// A value the plug-in or a caller sent as a result: missing, null, false, 0 and
// empty values become an empty object; anything else is kept.
nlohmann::json normalize_result(const nlohmann::json& value);

}  // namespace app::bridge
