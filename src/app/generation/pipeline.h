// The generation pipeline: one front-end generation body to saved image files and a
// result record. It validates the body, prepares the workflow's assets, sends the request
// to the direct base address and, after a failure that cannot have reached it, to the
// gateway base address, logs every attempt, downloads and checks the results and reports
// progress while it runs. Several pipelines may run at once (one per job thread).
//
// Errors: AppError kInvalidInput is a validation error (nothing was sent); anything
// else is a runtime failure whose outcome classify_generation_outcome() decides.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/common/clock.h"
#include "app/common/error.h"
#include "app/generation/workflow_steps.h"

namespace app::generation {

inline constexpr const char* DEFAULT_OUTPAINT_PROMPT =
    "自然延伸图片四周内容，保持整体构图、风格、光影与色调一致";
inline constexpr const char* CANVAS_SAFE_AREA_CONSTRAINT =
    "画布安全区约束：所有文字必须完整绘制在画面内、不被画面边界截断，文字四周至少留出画面宽度 3% "
    "的空白边距；若一行文字太长，请缩小字号使其完整显示，不要省略任何字。";
inline constexpr const char* RESULTS_FOLDER_NAME = "生成结果";
inline constexpr const char* TRANSPARENCY_WARNING =
    "本次上游没有返回真正的透明通道，图片仍是白底；可换一条线路重试，或改用支持透明底的模型";

struct GenerationProgress {
  bool active = false;
  std::string stage = "idle";
  std::string message;
  long long done = 0;
  long long total = 0;
  double started_at = 0.0;

  // active, stage, message, done, total, started_at.
  nlohmann::json to_json() const;
};

// Where a running pipeline reports: the job it runs for and its progress. The owner
// applies each change to a copy of the progress under its own lock.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual std::string job_id() const = 0;
  virtual void update_progress(const std::function<void(GenerationProgress&)>& change) = 0;
};

// What a pipeline takes from the process.
struct PipelineContext {
  std::string session_token;
  std::string device_id;
  std::filesystem::path output_dir;    // results go to output_dir / "生成结果"
  std::filesystem::path app_data_dir;  // the request log goes to logs/generation-requests.jsonl
  std::string direct_base_url;         // empty: the deployment setting
  std::string gateway_base_url;        // empty: the deployment setting
  double client_timeout = 600;
  const Clock* clock = &real_clock();
  // The page-section, outpaint and inpaint steps, filled in by their areas.
  WorkflowSteps steps;
};

// A failure after the gateway accepted the generation (download, checks, patch): the
// request was charged whatever the text says, so its outcome is always "uncertain".
class AfterGenerationError : public AppError {
 public:
  explicit AfterGenerationError(std::string text)
      : AppError(ErrorCode::kUpstream, std::move(text)) {}
};

nlohmann::json _process_remote_generation(const nlohmann::json& body, long long route_offset,
                                          const PipelineContext& context,
                                          ProgressSink* sink = nullptr);

// "failed" (nothing was charged) or "uncertain" (the gateway may have charged). The
// message decides, except that validation errors are "failed" and AfterGenerationError
// is "uncertain".
std::string classify_generation_outcome(const std::exception& error);
std::string classify_generation_outcome(std::string_view message, bool validation_error);

// (width, height) from the file's header; 1024 x 1024 when it cannot be read.
std::pair<int, int> _detect_image_size(const std::filesystem::path& path);

}  // namespace app::generation
