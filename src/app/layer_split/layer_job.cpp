// The remote layer job: validation, job creation, the wait and the manifest download
// with local cleaning and grouping.
#include <cmath>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/common/utf8.h"
#include "app/gateway/gateway.h"
#include "app/generation/image_client.h"
#include "app/layer_semantics/layer_semantics.h"
#include "app/layer_split/detail/json_values.h"
#include "app/layer_split/layer_split.h"
#include "app/platform/paths.h"

namespace app::layer_split {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

[[noreturn]] void invalid(const std::string& text) {
  throw AppError(ErrorCode::kInvalidInput, text);
}

// A whole number: a JSON number or a text without a fraction.
std::optional<long long> whole_number(const json& value) {
  const auto d = detail::number_value(value);
  if (!d || *d != std::floor(*d)) return std::nullopt;
  return static_cast<long long>(*d);
}

}  // namespace

json _process_layer_split(const json& body, const LayerSplitContext& context) {
  const std::string token = trim(context.session_token);
  if (token.empty()) throw AppError(ErrorCode::kUpstream, NOT_SIGNED_IN_TEXT);

  const json refs = body.value("references", json());
  std::string source_text;
  if (refs.is_array() && !refs.empty() && refs[0].is_string())
    source_text = trim(refs[0].get<std::string>());
  if (source_text.empty()) invalid("请选择待拆分的图片");
  const fs::path source = expand_home(source_text);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) invalid("待拆分图片不存在，请重新选择");

  long long count = LAYER_SPLIT_DEFAULT_COUNT;
  const json count_value = body.value("layer_count", json());
  if (!count_value.is_null()) {
    const auto n = whole_number(count_value);
    if (!n) invalid("拆层数量无效");
    count = *n;
  }
  if (count < 1 || count > 5) invalid("AI 重构拆层数量必须在 1 到 5 之间");

  const json codex = body.value("codex_assist", json(true));
  const bool codex_assist = codex.is_boolean() ? codex.get<bool>() : true;
  std::string background_mode = trim(string_member(body, "background_mode"));
  if (background_mode.empty()) background_mode = "preserve";
  const std::string prompt = utf8_prefix(trim(string_member(body, "prompt")), 12000);

  const auto headers =
      gateway::build_request_headers(gateway::UNIFIED_ROUTE, token, context.device_id);
  generation::ImageClient::LayerJob job;
  const generation::ImageClient client = generation::send_with_fallback(
      direct_base(context), gateway_base(context), generation::LAYER_SPLIT_TIMEOUT_SECONDS,
      [&](const generation::ImageClient& c) {
        job = c.create_layer_job(token, source, headers, static_cast<int>(count),
                                 LAYER_SPLIT_RESOLUTION, prompt, codex_assist, background_mode);
      });
  if (trim(job.job_id).empty()) throw AppError(ErrorCode::kUpstream, "拆层服务没有返回任务编号");
  json manifest = client.wait_for_layer_job(token, job.job_id, headers, nullptr,
                                            generation::LAYER_SPLIT_TIMEOUT_SECONDS);
  // The job folder is named by the job id even when the status answer does not repeat it.
  if (!manifest.contains("job_id") || manifest["job_id"].is_null()) manifest["job_id"] = job.job_id;
  const auto download = client.download_layer_manifest(manifest, context.output_dir, headers,
                                                       layer_semantics::layer_manifest_steps());

  json layers = json::array();
  json paths = json::array();
  for (const auto& record : download.layers) {
    layers.push_back(record.to_json());
    paths.push_back(record.file_path);
  }
  const json engine = manifest.value("engine", json());
  const json mode = manifest.value("semantic_mode", json());
  return {
      {"status", "completed"},
      {"workflow", "image-layer-split"},
      {"job_id", job.job_id},
      {"engine",
       engine.is_string() && !engine.get<std::string>().empty() ? engine : json("orvane-cpu-v1")},
      {"semantic_mode", mode.is_string() ? mode : json("")},
      {"layer_count", download.layers.size()},
      {"layers", layers},
      {"width", download.source_width},
      {"height", download.source_height},
      {"result_dir", platform::path_to_utf8(download.folder)},

      {"paths", paths}};
}

}  // namespace app::layer_split
