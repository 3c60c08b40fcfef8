#include "app/generation/pipeline.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "app/common/app_data.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/ids.h"
#include "app/common/json.h"
#include "app/common/log.h"
#include "app/common/text.h"
#include "app/gateway/gateway.h"
#include "app/generation/detail/pipeline_steps.h"
#include "app/generation/image_client.h"
#include "app/generation/reference_cards.h"
#include "app/generation/request.h"
#include "app/generation/workflow_steps.h"
#include "app/image/image.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"
#include "app/platform/system_info.h"
#include "app/providers/registry.h"
#include "app/size_rules/size_rules.h"

namespace app::generation {
namespace {

using nlohmann::json;

struct ModelChoice {
  const char* id;
  const char* label;
};
constexpr ModelChoice kModels[] = {{"gpt-image-2.5-vantor", "Vantor 2.5"},
                                   {"gpt-image-2.5-pelix", "Pelix 2.5"},
                                   {"gpt-image-2", "gpt-image-2"},
                                   {"gemini-nano-banana-2.1", "Banana 2.1"}};

[[noreturn]] void invalid(std::string text) {
  throw AppError(ErrorCode::kInvalidInput, std::move(text));
}

// A workflow step its area filled in; a workflow whose area did not is not supported.
template <class Step>
const Step& step_of(const Step& step) {
  if (!step) invalid("不支持的生图工作流");
  return step;
}

int parse_count(const json& body) {
  auto it = body.find("count");
  long long count = 1;
  if (it != body.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      count = it->get<long long>();
    } else if (it->is_number_float()) {
      double d = it->get<double>();
      if (!std::isfinite(d) || d != std::floor(d)) invalid("生成张数无效");
      count = static_cast<long long>(d);
    } else if (!it->is_string() || !parse_int(it->get<std::string>(), count)) {
      invalid("生成张数无效");
    }
  }
  if (count < 1 || count > MAX_GENERATION_COUNT) {
    invalid("一次生成张数必须在 1 到 " + std::to_string(MAX_GENERATION_COUNT) + " 之间");
  }
  return static_cast<int>(count);
}

std::vector<std::string> parse_references(const json& body) {
  std::vector<std::string> out;
  auto it = body.find("references");
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) invalid("参考图格式无效");
  for (const auto& item : *it) {
    std::string path = item.is_string() ? trim(item.get<std::string>())
                                        : (item.is_null() ? std::string() : trim(item.dump()));
    if (!path.empty()) out.push_back(path);
  }
  return out;
}

void check_references(const std::string& workflow, std::vector<std::string>& references) {
  const size_t n = references.size();
  if (workflow == "multi-reference" && n == 0) invalid("参考生图至少需要一张参考图");
  if (workflow == "outpaint" && n != 1) invalid("扩图需要且只能有一张原图");
  if (workflow == "inpaint" && n == 0) invalid("局部重绘需要一张画布原图");
  if (workflow == "gpt-image" && n > 0) invalid("文生图不能携带参考图");
  if (n > static_cast<size_t>(MAX_REFERENCE_COUNT)) invalid("最多支持 5 张参考图");
  for (std::string& path : references) {
    const std::filesystem::path file = expand_home(path);
    path = platform::path_to_utf8(file);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) invalid("有参考图不存在，请重新选择");
  }
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = platform::local_time(now);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf + platform::utc_offset_text(platform::utc_offset_seconds(now));
}

void set_stage(ProgressSink* sink, const char* stage, const char* message, long long done,
               long long total) {
  if (!sink) return;
  sink->update_progress([&](GenerationProgress& p) {
    p.active = true;
    p.stage = stage;
    p.message = message;
    p.done = done;
    p.total = total;
  });
}

// Resets the progress to idle however the pipeline ends.
struct IdleOnExit {
  ProgressSink* sink;
  ~IdleOnExit() {
    if (sink) sink->update_progress([](GenerationProgress& p) { p = GenerationProgress{}; });
  }
};

std::mutex& request_log_mutex() {
  static std::mutex m;
  return m;
}

// `text` with every occurrence of the session token replaced by "***": a gateway that
// echoes the bearer token in its error text must not put it in a log or on screen.
std::string without_token(std::string text, const std::string& token) {
  return replace_all(std::move(text), token, "***");
}

uint32_t big_endian(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

json GenerationProgress::to_json() const {
  return {{"active", active}, {"stage", stage}, {"message", message},
          {"done", done},     {"total", total}, {"started_at", started_at}};
}

std::string classify_generation_outcome(std::string_view message, bool validation_error) {
  if (validation_error) return "failed";
  const std::string text = to_lower_ascii(message);
  for (const char* marker :
       {"http 400", "http 401", "http 402", "http 403", "http 404", "http 409", "http 413",
        "http 422", "不支持的", "无效", "请输入", "需要", "最多", "不存在"}) {
    if (text.find(marker) != std::string::npos) return "failed";
  }
  return "uncertain";
}

std::string classify_generation_outcome(const std::exception& error) {
  if (dynamic_cast<const AfterGenerationError*>(&error)) return "uncertain";
  if (dynamic_cast<const NotSentError*>(&error)) return "failed";
  const auto* app_error = dynamic_cast<const AppError*>(&error);
  return classify_generation_outcome(error.what(),
                                     app_error && app_error->code() == ErrorCode::kInvalidInput);
}

void _append_generation_request_log(const nlohmann::ordered_json& entry,
                                    const std::filesystem::path& app_data_dir) {
  const std::string line =
      entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  const std::filesystem::path folder = app_data_dir / "logs";
  std::lock_guard lock(request_log_mutex());
  try {
    std::filesystem::create_directories(folder);
    // One appending write of the whole line: a line is never torn or interleaved, not
    // even with another process appending to the same file.
    platform::append_to_file(folder / "generation-requests.jsonl", line);
  } catch (const std::exception& e) {
    log_line(std::string("[generation-log] WARN 无法写入请求日志：") + e.what());
  }
}

bool _png_has_transparency(const std::filesystem::path& path) {
  try {
    image::Image img = image::read_image(path);
    if (img.channels != 4) return false;
    const size_t pixels = static_cast<size_t>(img.width) * img.height;
    for (size_t i = 0; i < pixels; ++i) {
      if (img.pixels[i * 4 + 3] == 0) return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

std::pair<int, int> _detect_image_size(const std::filesystem::path& path) {
  constexpr std::pair<int, int> kUnknown = {1024, 1024};
  std::ifstream in(path, std::ios::binary);
  if (!in) return kUnknown;
  unsigned char head[32] = {0};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const std::streamsize got = in.gcount();
  if (got >= 24 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) {
    return {static_cast<int>(big_endian(head + 16, 4)), static_cast<int>(big_endian(head + 20, 4))};
  }
  if (got >= 2 && head[0] == 0xFF && head[1] == 0xD8) {
    in.clear();
    in.seekg(2);
    for (;;) {
      unsigned char marker[2];
      if (!in.read(reinterpret_cast<char*>(marker), 2) || marker[0] != 0xFF) return kUnknown;
      if (marker[1] == 0xC0 || marker[1] == 0xC1 || marker[1] == 0xC2) {
        unsigned char sof[7];
        if (!in.read(reinterpret_cast<char*>(sof), 7)) return kUnknown;
        return {static_cast<int>(big_endian(sof + 5, 2)), static_cast<int>(big_endian(sof + 3, 2))};
      }
      unsigned char length[2];
      if (!in.read(reinterpret_cast<char*>(length), 2)) return kUnknown;
      in.seekg(static_cast<std::streamoff>(big_endian(length, 2)) - 2, std::ios::cur);
      if (!in) return kUnknown;
    }
  }
  // Other formats (WebP, GIF, BMP, TIFF): their own header through the image module,
  // so the result record never reports a made-up size for a readable file.
  try {
    image::ImageInfo info = image::probe(read_file_bytes(path));
    if (info.width > 0 && info.height > 0) return {info.width, info.height};
  } catch (...) {
  }
  return kUnknown;
}

namespace {

// Steps 15 to 17: download, checks and sizes, the result record.
json finish_generation(const ImageClient& client, const json& answer, const GenerateCall& call,
                       const std::string& workflow, const std::filesystem::path& results_dir,
                       bool transparent, const json& page, const json& inpaint_metadata,
                       const WorkflowSteps& steps, ProgressSink* sink, int count) {
  set_stage(sink, "downloading", "正在下载生成结果", 0, count);
  const std::vector<std::filesystem::path> saved =
      client.download_results(answer, results_dir, call.auth_headers);
  bool alpha_ok = transparent;
  json paths = json::array();
  json sizes = json::array();
  for (const auto& path : saved) {
    if (transparent && !_png_has_transparency(path)) alpha_ok = false;
    auto [w, h] = _detect_image_size(path);
    paths.push_back(platform::path_to_utf8(path));
    sizes.push_back({{"path", platform::path_to_utf8(path)}, {"width", w}, {"height", h}});
  }

  json result = {{"status", "completed"},
                 {"workflow", workflow},
                 {"count", saved.size()},
                 {"paths", paths},
                 {"output_dir", platform::path_to_utf8(results_dir)},

                 {"width", sizes[0]["width"]},
                 {"height", sizes[0]["height"]},
                 {"image_sizes", sizes}};
  if (!page.is_null()) result["page"] = page;
  if (workflow == "inpaint") {
    json patch = steps.compose_inpaint_patch(inpaint_metadata, saved[0], results_dir);
    for (const char* key :
         {"patch_path", "patch_rect", "crop_rect", "source_document_id", "source_document_name"}) {
      result[key] = patch.value(key, json());
    }
  }
  if (transparent) {
    result["transparent"] = true;
    result["alpha_ok"] = alpha_ok;
    if (!alpha_ok) result["warning"] = TRANSPARENCY_WARNING;
  }
  return result;
}

}  // namespace

namespace {

// Steps 1 to 11: everything before the first byte goes to the gateway.
struct PreparedGeneration {
  std::string workflow;
  json page;
  json inpaint_metadata;
  GenerateCall call;
  std::string request_id;
  bool transparent = false;
};

PreparedGeneration prepare_generation(const json& request_body, long long route_offset,
                                      const PipelineContext& context) {
  // 1. A signed-in session.
  if (trim(context.session_token).empty()) {
    throw AppError(ErrorCode::kNotSignedIn, "请先登录Zelvor电商账号");
  }
  json body = request_body.is_object() ? request_body : json::object();

  // 2. A page section becomes a plain request.
  json page;
  if (text_member(body, "workflow") == "page-section") {
    PageSectionExpansion expansion = step_of(context.steps.expand_page_section)(body);
    body = std::move(expansion.body);
    page = std::move(expansion.page);
  }

  // 3.-6. Workflow, prompt, count, size, quality, model, formats.
  std::string workflow = trim(text_member(body, "workflow"));
  if (workflow.empty()) workflow = "gpt-image";
  if (workflow != "inpaint" && workflow != "outpaint" && workflow != "gpt-image" &&
      workflow != "multi-reference") {
    invalid("不支持的生图工作流");
  }
  std::string prompt = trim(text_member(body, "prompt"));
  if (prompt.empty()) {
    if (workflow == "outpaint") {
      prompt = DEFAULT_OUTPAINT_PROMPT;
    } else if (workflow == "inpaint") {
      invalid("局部重绘需要描述要改什么");
    } else {
      invalid("请输入提示词");
    }
  }
  if (workflow == "gpt-image" || workflow == "multi-reference") {
    prompt += std::string("\n\n") + CANVAS_SAFE_AREA_CONSTRAINT;
  }
  int count = parse_count(body);
  std::string size = trim(text_member(body, "size"));
  if (size.empty()) size = "auto";
  std::string quality = trim(text_member(body, "quality"));
  if (quality.empty()) quality = "auto";
  std::string model = trim(text_member(body, "model"));
  if (model.empty()) model = providers::resolve_image_model();
  bool known_model = false;
  for (const ModelChoice& m : kModels) known_model = known_model || model == m.id;
  if (!known_model) {
    invalid("不支持的模型，请在界面选择 Vantor 2.5、Pelix 2.5、gpt-image-2 或 Banana 2.1");
  }
  const bool transparent = flag_member(body, "transparent_background");
  const std::string output_format = to_lower_ascii(trim(text_member(body, "output_format")));
  const std::string background = to_lower_ascii(trim(text_member(body, "background")));

  // 7. References.
  std::vector<std::string> references = parse_references(body);
  check_references(workflow, references);

  const std::filesystem::path results_dir =
      context.output_dir / platform::path_from_utf8(RESULTS_FOLDER_NAME);
  std::string mask_path;
  json inpaint_metadata;
  // 8. Outpaint: the expanded canvas is the only reference.
  if (workflow == "outpaint") {
    OutpaintPreparation prepared = step_of(context.steps.prepare_outpaint)(
        body.value("outpaint", json()), references[0],
        context.app_data_dir / platform::path_from_utf8(GENERATION_TEMP_DIR_NAME));
    references = {prepared.canvas_path};
    mask_path = prepared.mask_path;
    size = size_rules::size_text(prepared.width, prepared.height);
  }
  // 9. Inpaint: the context crop first, then at most one extra reference.
  if (workflow == "inpaint") {
    step_of(context.steps.compose_inpaint_patch);  // needed after the download: check it now
    InpaintPreparation prepared = step_of(context.steps.prepare_inpaint)(
        body.value("inpaint", json()), references[0], results_dir, model);
    references = {prepared.crop_path};
    if (!prepared.extra_references.empty()) references.push_back(prepared.extra_references[0]);
    mask_path = prepared.mask_path;
    size = size_rules::size_text(prepared.width, prepared.height);
    count = 1;
    prompt += prepared.prompt_suffix;
    inpaint_metadata = std::move(prepared.metadata);
  }

  // 10. Cards. 11. Headers, one request id for both base addresses.
  PreparedGeneration prepared_generation;
  GenerateCall& call = prepared_generation.call;
  for (const std::string& path : references) call.wish.cards.push_back(card_from_path(path));
  call.credential = trim(context.session_token);
  call.auth_headers = gateway::build_request_headers(gateway::UNIFIED_ROUTE, context.session_token,
                                                     context.device_id);
  prepared_generation.request_id = random_hex(32);
  call.auth_headers.emplace_back(gateway::HEADER_REQUEST_ID, prepared_generation.request_id);
  if (route_offset > 0) {
    call.auth_headers.emplace_back(gateway::HEADER_ROUTE_OFFSET, std::to_string(route_offset));
  }
  call.wish.prompt = prompt;
  call.wish.size = size;
  call.wish.quality = quality;
  call.wish.count = count;
  call.wish.model = model;
  call.wish.transparent_background = transparent;
  call.wish.mask_path = mask_path;
  call.wish.output_format = output_format;
  call.wish.background = background;

  prepared_generation.workflow = workflow;
  prepared_generation.page = std::move(page);
  prepared_generation.inpaint_metadata = std::move(inpaint_metadata);
  prepared_generation.transparent = transparent;
  return prepared_generation;
}

}  // namespace

namespace {

// One generation's lines in logs/generation-requests.jsonl: what every attempt shares.
struct AttemptLog {
  const PipelineContext& context;
  std::string job_id, workflow, endpoint, request_id, model, size, quality;
  long long route_offset = 0;
  int count = 0;
  size_t reference_count = 0;

  void write(const std::string& base, const char* status, double started,
             const std::string* error) const {
    nlohmann::ordered_json entry;
    entry["time"] = local_time_text();
    entry["jobId"] = job_id;
    entry["workflow"] = workflow;
    entry["endpoint"] = endpoint;
    entry["routeBase"] = base;
    entry["routeOffset"] = route_offset;
    entry["requestId"] = request_id;
    entry["model"] = model;
    entry["size"] = size;
    entry["quality"] = quality;
    entry["count"] = count;
    entry["referenceCount"] = reference_count;
    entry["status"] = status;
    entry["elapsedMs"] =
        static_cast<long long>(std::llround((monotonic_seconds() - started) * 1000));
    if (error) entry["error"] = *error;
    _append_generation_request_log(entry, context.app_data_dir);
  }
};

struct SentGeneration {
  std::unique_ptr<ImageClient> client;  // the one that answered
  json answer;
};

// Step 13: the direct base address first; the gateway only after a failure that cannot
// have reached the direct one. Failures are thrown with the credential taken out.
SentGeneration send_to_bases(const GenerateCall& call, const std::vector<std::string>& bases,
                             const PipelineContext& context, ProgressSink* sink, int count,
                             const AttemptLog& log) {
  for (size_t i = 0;; ++i) {
    auto client = std::make_unique<ImageClient>(bases[i], context.client_timeout, *context.clock);
    set_stage(sink, "waiting_upstream", "已提交，等待上游生成", 0, count);
    const double started = monotonic_seconds();
    const bool last = i + 1 == bases.size();
    try {
      json answer = client->generate(call);
      log.write(bases[i], "success", started, nullptr);
      return {std::move(client), std::move(answer)};
    } catch (const AppError& e) {
      if (e.code() == ErrorCode::kInvalidInput) throw;  // request building: nothing was sent
      const std::string message = without_token(e.what(), call.credential);
      log.write(bases[i], "failed", started, &message);
      const bool not_sent = dynamic_cast<const NotSentError*>(&e) != nullptr;
      if (!last && (not_sent || gateway::_is_retryable_network_error(e))) continue;
      if (message != e.what()) {
        std::string detail = without_token(e.detail(), call.credential);
        if (not_sent) throw NotSentError(e.code(), message, e.extra(), std::move(detail));
        throw AppError(e.code(), message, e.extra(), std::move(detail));
      }
      throw;
    } catch (const std::exception& e) {
      const std::string message = without_token(e.what(), call.credential);
      log.write(bases[i], "failed", started, &message);
      if (!last && gateway::_is_retryable_network_error(e)) continue;
      if (message != e.what()) throw std::runtime_error(message);
      throw;
    }
  }
}

}  // namespace

json _process_remote_generation(const json& request_body, long long route_offset,
                                const PipelineContext& context, ProgressSink* sink) {
  // Nothing has been sent yet: whatever fails here cannot have been charged.
  PreparedGeneration prepared;
  try {
    prepared = prepare_generation(request_body, route_offset, context);
  } catch (const AppError& e) {
    if (e.code() == ErrorCode::kInvalidInput) throw;
    throw NotSentError(e.code(), e.user_text(), e.extra(), e.detail());
  } catch (const std::exception& e) {
    throw NotSentError(ErrorCode::kInternal, e.what());
  }
  GenerateCall& call = prepared.call;
  const int count = call.wish.count;
  const std::filesystem::path results_dir =
      context.output_dir / platform::path_from_utf8(RESULTS_FOLDER_NAME);

  // 12. From here on the progress ends idle whatever happens.
  IdleOnExit idle{sink};
  set_stage(sink, "preparing", "正在提交生成请求", 0, count);

  // 14. Reference-task progress.
  call.progress = [sink, count](long long done, long long total) {
    if (!sink) return;
    done = std::max(0LL, done);
    total = std::max(0LL, total);
    if (total == 0) total = count;
    const std::string message =
        "上游已生成 " + std::to_string(done) + "/" + std::to_string(total) + " 张";
    sink->update_progress([&](GenerationProgress& p) {
      p.active = true;
      p.stage = "waiting_upstream";
      p.done = std::min(done, total);
      p.total = total;
      p.message = message;
    });
  };

  // 13. Direct base address first, then the gateway's.
  const std::string direct =
      context.direct_base_url.empty() ? gateway::direct_base_url() : context.direct_base_url;
  const std::string fallback =
      context.gateway_base_url.empty() ? gateway::gateway_base_url() : context.gateway_base_url;
  AttemptLog log{.context = context,
                 .job_id = sink ? sink->job_id() : std::string(),
                 .workflow = prepared.workflow,
                 .endpoint = call.wish.cards.empty() ? gateway::PATH_IMAGE_GENERATIONS
                                                     : gateway::PATH_IMAGE_EDITS,
                 .request_id = prepared.request_id,
                 .model = call.wish.model,
                 // The log shows the size the gateway is sent, as the request builder
                 // normalises it.
                 .size = size_rules::normalize_image2_size(call.wish.size),
                 .quality = call.wish.quality,
                 .route_offset = route_offset,
                 .count = count,
                 .reference_count = call.wish.cards.size()};
  const SentGeneration sent = send_to_bases(call, {direct, fallback}, context, sink, count, log);

  // 15.-17. After the gateway accepted the request every failure is "uncertain".
  try {
    return finish_generation(*sent.client, sent.answer, call, prepared.workflow, results_dir,
                             prepared.transparent, prepared.page, prepared.inpaint_metadata,
                             context.steps, sink, count);
  } catch (const AfterGenerationError&) {
    throw;
  } catch (const std::exception& e) {
    throw AfterGenerationError(without_token(e.what(), call.credential));
  }
}

}  // namespace app::generation
