// The layer jobs of the image client: creating a job, waiting for it and downloading its
// manifest's layers; the layer record.
#include "app/generation/image_client.h"

#include <unicode/uchar.h>

#include <cmath>

#include "app/common/base64.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/gateway/gateway.h"
#include "app/generation/detail/client_support.h"
#include "app/generation/reference_encoding.h"
#include "app/platform/paths.h"

namespace app::generation {
namespace {

using detail::kPngSignature;
using detail::timed_out;
using detail::upstream;
using nlohmann::json;
using providers::HeaderList;

// A whole number from a JSON number or numeric text; `fallback` otherwise.
long long as_whole(const json& value, long long fallback) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    return std::isfinite(d) ? static_cast<long long>(d) : fallback;
  }
  if (value.is_string()) {
    long long out = 0;
    if (parse_int(value.get<std::string>(), out)) return out;
  }
  return fallback;
}

// Letters and digits of any script, and `extra`, stay; every other character becomes
// `replacement` (or is dropped when it is 0).
std::string keep_word_characters(std::string_view text, std::string_view extra, char replacement) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 cp = 0;
    const int32_t start = i;
    U8_NEXT(bytes, i, length, cp);
    const bool keep =
        cp >= 0 && (u_isalnum(cp) ||
                    (cp < 0x80 && extra.find(static_cast<char>(cp)) != std::string_view::npos));
    if (keep) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else if (replacement) {
      out += replacement;
    }
  }
  return out;
}

}  // namespace

json LayerRecord::to_json() const {
  json out = {{"file_path", file_path},
              {"name", name},
              {"order", order},
              {"opacity", opacity},
              {"blend_mode", blend_mode},
              {"semantic_role", semantic_role},
              {"group", group},
              {"confidence", confidence},
              {"source_layer_indexes", source_layer_indexes}};
  if (!kind.empty()) out["kind"] = kind;
  if (!matte_cleanup.is_null()) out["matte_cleanup"] = matte_cleanup;
  return out;
}

// ---- layer jobs --------------------------------------------------------------------------

ImageClient::LayerJob ImageClient::create_layer_job(const std::string& credential,
                                                    const std::filesystem::path& image_path,
                                                    const HeaderList& auth_headers, int layers,
                                                    int resolution, std::string_view prompt,
                                                    bool codex_assist,
                                                    std::string_view background_mode) const {
  const std::string data_url = encode_reference(image_path, LAYER_SPLIT_SOURCE_MAX_BYTES);
  const size_t comma = data_url.find(',');
  std::optional<std::string> decoded;
  if (comma != std::string::npos) decoded = base64_decode_strict(data_url.substr(comma + 1));
  if (!decoded) throw AppError(ErrorCode::kInvalidInput, "待拆分图片无法读取");
  if (decoded->empty() || static_cast<int64_t>(decoded->size()) > LAYER_SPLIT_SOURCE_MAX_BYTES) {
    throw AppError(ErrorCode::kInvalidInput,
                   "图片无法压缩到拆层服务可接收的大小，请使用不超过 16MB 的 JPG 或 PNG");
  }
  const std::string mode = trim(background_mode);
  json payload = {{"image_base64", data_url.substr(comma + 1)},
                  {"layers", layers},
                  {"resolution", resolution},
                  {"prompt", app::utf8_prefix(prompt, 12000)},
                  {"codex_assist", codex_assist},
                  {"background_mode", mode.empty() ? "preserve" : mode},
                  {"ai_reconstruct", true}};
  json answer = _post_json(gateway::PATH_LAYER_JOBS, payload, credential, auth_headers);
  const std::string job_id = trim(json_text(answer.value("job_id", json())));
  if (answer.value("ok", json()) != json(true) || job_id.empty()) {
    std::string error = json_text(answer.value("error", json()));
    upstream(error.empty() ? "拆层服务没有返回任务编号" : error);
  }
  return {job_id, json_text(answer.value("service_task_id", json()))};
}

json ImageClient::wait_for_layer_job(const std::string& credential, const std::string& job_id,
                                     const HeaderList& auth_headers, const CancelEvent* cancel,
                                     double timeout) const {
  const double started = clock_.monotonic();
  while (clock_.monotonic() - started < timeout) {
    if (cancel && cancel->load()) upstream("已停止等待拆层任务");
    json status = _get_json(std::string(gateway::PATH_LAYER_JOBS) + "/" + percent_encode(job_id),
                            credential, auth_headers);
    std::string state = json_text(status.value("status", json()));
    std::transform(state.begin(), state.end(), state.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (state == "COMPLETED") {
      const json& layers = status.value("layers", json());
      if (!layers.is_array() || layers.empty()) upstream("拆层任务完成但没有返回图层文件");
      return status;
    }
    if (state == "FAILED" || state == "CANCELLED" || status.value("ok", json()) == json(false)) {
      std::string error = json_text(status.value("error", json()));
      upstream(error.empty() ? "拆层任务失败：" + (state.empty() ? std::string("unknown") : state)
                             : error);
    }
    clock_.sleep(LAYER_JOB_POLL_INTERVAL_SECONDS);
  }
  timed_out("拆层任务等待超时，可稍后重试");
}

LayerManifestDownload ImageClient::download_layer_manifest(const json& manifest,
                                                           const std::filesystem::path& output_dir,
                                                           const HeaderList& auth_headers,
                                                           const LayerManifestSteps& steps) const {
  if (!manifest.is_object()) upstream("拆层服务返回格式不正确");
  const json& layers = manifest.value("layers", json());
  if (!layers.is_array() || layers.empty()) upstream("拆层结果没有可下载的图层");
  for (const auto& entry : layers) {
    if (!entry.is_object()) upstream("拆层结果包含无效图层");
  }

  std::string folder_name =
      keep_word_characters(json_text(manifest.value("job_id", json())), "-_", 0);
  if (folder_name.empty()) folder_name = "result";
  LayerManifestDownload out;
  out.folder =
      output_dir / platform::path_from_utf8("拆层") / platform::path_from_utf8(folder_name);
  std::filesystem::create_directories(out.folder);

  std::vector<const json*> entries;
  for (const auto& entry : layers) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(), [](const json* a, const json* b) {
    return as_whole(a->value("order", json()), 0) < as_whole(b->value("order", json()), 0);
  });

  bool service_roles = !json_text(manifest.value("semantic_mode", json())).empty();
  for (size_t i = 0; i < entries.size(); ++i) {
    const json& entry = *entries[i];
    const int index = static_cast<int>(i) + 1;
    const std::string two = (index < 10 ? "0" : "") + std::to_string(index);
    std::string url = trim(json_text(entry.value("url", json())));
    if (url.empty()) url = trim(json_text(entry.value("image_url", json())));
    if (url.empty()) upstream("第 " + std::to_string(index) + " 个图层没有下载地址");
    std::string bytes = _download(url, auth_headers);
    if (!std::string_view(bytes).starts_with(kPngSignature)) {
      upstream("第 " + std::to_string(index) + " 个图层不是有效 PNG 文件");
    }
    std::string name = json_text(entry.value("filename", json()));
    if (name.empty()) name = "layer-" + two + ".png";
    name = keep_word_characters(name, ".-_", '_');
    if (!to_lower_ascii(name).ends_with(".png")) name += ".png";
    const std::filesystem::path path = out.folder / platform::path_from_utf8(two + "-" + name);
    atomic_write_text(path, bytes);

    LayerRecord record;
    record.file_path = platform::path_to_utf8(path);
    record.name = json_text(entry.value("name", json()));
    if (record.name.empty()) record.name = platform::path_from_utf8(name).stem().string();

    record.order = as_whole(entry.value("order", json()), 0);
    if (record.order == 0) record.order = index;
    const json& opacity = entry.value("opacity", json());
    record.opacity = opacity.is_number() && opacity.get<double>() != 0 ? opacity.get<double>() : 1;
    record.blend_mode = json_text(entry.value("blend_mode", json()));
    if (record.blend_mode.empty()) record.blend_mode = "normal";
    record.semantic_role = json_text(entry.value("semantic_role", json()));
    record.group = json_text(entry.value("group", json()));
    record.confidence = entry.value("confidence", json());
    const json& sources = entry.value("source_layer_indexes", json());
    if (sources.is_array()) record.source_layer_indexes = sources;
    if (!record.semantic_role.empty()) service_roles = true;
    out.layers.push_back(std::move(record));
  }

  if (steps.clean_background_bleed) steps.clean_background_bleed(out.layers);
  if (!service_roles) {
    atomic_write_text(out.folder / "raw-manifest.json", dump_json_pretty(manifest));
    if (steps.assign_roles) steps.assign_roles(out.layers, out.folder);
  }

  json written = manifest;
  std::string mode = json_text(manifest.value("semantic_mode", json()));
  written["semantic_mode"] = mode.empty() ? "heuristic-v1" : mode;
  written["raw_layer_count"] = entries.size();
  json records = json::array();
  for (const auto& record : out.layers) records.push_back(record.to_json());
  written["layers"] = records;
  written["layer_count"] = out.layers.size();
  atomic_write_text(out.folder / "manifest.json", dump_json_pretty(written));

  const json& source = manifest.value("source", json());
  if (source.is_object()) {
    out.source_width = static_cast<int>(as_whole(source.value("width", json()), 0));
    out.source_height = static_cast<int>(as_whole(source.value("height", json()), 0));
  }
  return out;
}

}  // namespace app::generation
