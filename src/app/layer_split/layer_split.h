// Layer split: planning the layers of a flat image through the gateway's vision service
// (or extracting its style card), running a remote layer job whose layers are cleaned and
// grouped locally, and reconstructing one planned layer with the image model. Each call
// runs to its end on the caller's thread.
//
// Errors: AppError; kInvalidInput for bad input, kNotSignedIn without a session, kUpstream
// for gateway failures. Analysis failures carry "analysisMeta" in the error's extra fields.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace app::layer_split {

inline constexpr int LAYER_SPLIT_DEFAULT_COUNT = 3;
inline constexpr int LAYER_SPLIT_RESOLUTION = 1024;
inline constexpr int LAYER_SPLIT_ANALYZE_TIMEOUT_SECONDS = 300;
inline constexpr int LAYER_GENERATION_TIMEOUT_SECONDS = 600;
inline constexpr const char* LAYER_GENERATION_MODEL = "gpt-image-2";
inline constexpr const char* NOT_SIGNED_IN_TEXT = "请先登录Zelvor电商账号";

// What the calls take from the process.
struct LayerSplitContext {
  std::string session_token;
  std::string device_id;
  std::filesystem::path output_dir;  // layer jobs: output_dir/拆层, layers: output_dir/拆层结果
  std::string direct_base_url;       // empty: the deployment setting
  std::string gateway_base_url;      // empty: the deployment setting
};

// The context's base addresses, else the deployment settings.
std::string direct_base(const LayerSplitContext& context);
std::string gateway_base(const LayerSplitContext& context);

// The remote layer job of the generate route (workflow "image-layer-split").
nlohmann::json _process_layer_split(const nlohmann::json& body, const LayerSplitContext& context);

// POST /api/layer-split/analyze: the layer plan, or the style card when purpose is "style".
nlohmann::json analyze_layers(const nlohmann::json& body, const LayerSplitContext& context);

// POST /api/layer-split/generate-layer: one planned layer redrawn on a transparent canvas.
nlohmann::json generate_layer(const nlohmann::json& body, const LayerSplitContext& context);

// The first listed key holding a non-blank text in `answer`, else in its "data", "result",
// "response", "output", "meta", "metadata" (in this order); in a list the first item
// that yields one; else empty.
std::string _analysis_field(const nlohmann::json& answer, std::initializer_list<const char*> keys);

// Layer id made safe for a file name: characters other than ASCII letters, digits, "_"
// and "-" become "_", at most 60 characters, "layer" when empty.
std::string safe_layer_id(std::string_view id);

// Pictures/Zelvor电商/拆层参考 under the user's home folder.
std::filesystem::path layer_reference_dir();

}  // namespace app::layer_split
