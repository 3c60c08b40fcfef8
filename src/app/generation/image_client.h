// The client of the remote gateway's image endpoints: generation requests (JSON for text
// to image, multipart with reference images), waiting for asynchronous reference tasks,
// remote layer jobs, and downloading result images and layer files. Every transport,
// HTTP and JSON failure becomes one readable message.
//
// Errors: AppError with kInvalidInput for bad input (request building, a layer source
// that cannot be sent), kTimeout for time-outs, kUpstream for everything else. One
// instance per request and base address; one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/clock.h"
#include "app/common/error.h"
#include "app/generation/request.h"
#include "app/providers/https.h"

namespace app::generation {

inline constexpr int RESULT_DOWNLOAD_ATTEMPT_TIMEOUT_SECONDS = 60;
inline constexpr int RESULT_DOWNLOAD_DEADLINE_SECONDS = 180;
inline constexpr int64_t LAYER_SPLIT_SOURCE_MAX_BYTES = 16777216;
inline constexpr int LAYER_SPLIT_TIMEOUT_SECONDS = 900;
inline constexpr double IMAGE_CLIENT_DEFAULT_TIMEOUT_SECONDS = 600;
inline constexpr double TASK_POLL_INTERVAL_SECONDS = 5;
inline constexpr int TASK_MAX_POLLS = 240;
inline constexpr double LAYER_JOB_POLL_INTERVAL_SECONDS = 4;
inline constexpr double GET_RETRY_WAITS_SECONDS[] = {0.8, 1.6};

// A failure before any byte of the request reached the host (name resolution, a refused
// connection, TLS verification): the gateway cannot have charged it, so it may go to the
// other base address and a job that ends with it has outcome "failed".
class NotSentError : public AppError {
 public:
  NotSentError(ErrorCode code, std::string text, nlohmann::json extra = nlohmann::json::object(),
               std::string detail = {})
      : AppError(code, std::move(text), std::move(extra), std::move(detail)) {}
};

// Set by another thread to stop a wait before its next poll.
using CancelEvent = std::atomic<bool>;
// (images so far, images expected) while reference tasks are polled.
using ProgressCallback = std::function<void(long long done, long long total)>;

struct GenerateCall {
  std::string credential;  // the session token
  GenerationWish wish;     // prompt, cards, size, quality, count, model, mask, formats
  providers::HeaderList auth_headers;
  const CancelEvent* cancel = nullptr;
  ProgressCallback progress;
};

// One layer of a downloaded layer job (the form of the import-layer-stack command).
struct LayerRecord {
  std::string file_path;
  std::string name;
  long long order = 0;
  double opacity = 1;
  std::string blend_mode = "normal";
  std::string semantic_role;
  std::string group;
  nlohmann::json confidence;  // passed through unchanged (null when absent)
  nlohmann::json source_layer_indexes = nlohmann::json::array();
  std::string kind;              // "semantic" for a locally grouped layer; omitted when empty
  nlohmann::json matte_cleanup;  // set by background-bleed cleaning; omitted when null
  nlohmann::json to_json() const;
};

// The steps of a manifest download that belong to the layer-split area: cleaning the
// background bleed of the layers and giving them roles when the service gave none. Empty
// functions leave the records as they are.
struct LayerManifestSteps {
  std::function<void(std::vector<LayerRecord>&)> clean_background_bleed;
  std::function<void(std::vector<LayerRecord>&, const std::filesystem::path& folder)> assign_roles;
};

struct LayerManifestDownload {
  std::vector<LayerRecord> layers;
  int source_width = 0;
  int source_height = 0;
  std::filesystem::path folder;
};

class ImageClient {
 public:
  // `api_base` loses any trailing "/"; `clock` serves every wait and deadline.
  explicit ImageClient(std::string api_base, double timeout = IMAGE_CLIENT_DEFAULT_TIMEOUT_SECONDS,
                       const Clock& clock = real_clock());

  const std::string& api_base() const { return api_base_; }
  double timeout() const { return timeout_; }

  // Sends one generation; with cards the answer is always {"data": [media items]}.
  nlohmann::json generate(const GenerateCall& call) const;

  struct LayerJob {
    std::string job_id;
    std::string service_task_id;
  };
  LayerJob create_layer_job(const std::string& credential, const std::filesystem::path& image_path,
                            const providers::HeaderList& auth_headers, int layers = 3,
                            int resolution = 0, std::string_view prompt = {},
                            bool codex_assist = true,
                            std::string_view background_mode = "preserve") const;
  nlohmann::json wait_for_layer_job(const std::string& credential, const std::string& job_id,
                                    const providers::HeaderList& auth_headers,
                                    const CancelEvent* cancel = nullptr,
                                    double timeout = LAYER_SPLIT_TIMEOUT_SECONDS) const;
  LayerManifestDownload download_layer_manifest(const nlohmann::json& manifest,
                                                const std::filesystem::path& output_dir,
                                                const providers::HeaderList& auth_headers,
                                                const LayerManifestSteps& steps = {}) const;

  // Saves every item of `response["data"]` into `output_dir`; returns the paths.
  std::vector<std::filesystem::path> download_results(
      const nlohmann::json& response, const std::filesystem::path& output_dir,
      const providers::HeaderList& auth_headers) const;

  // Internal steps, public for their tests.
  nlohmann::json _post_json(const std::string& endpoint, const nlohmann::json& payload,
                            const std::string& credential,
                            const providers::HeaderList& extra_headers) const;
  nlohmann::json _post_bytes(const std::string& endpoint, const std::string& body,
                             const std::string& content_type, const std::string& credential,
                             const providers::HeaderList& extra_headers) const;
  nlohmann::json _get_json(const std::string& endpoint, const std::string& credential,
                           const providers::HeaderList& extra_headers) const;
  nlohmann::json _resolve_media_response(const nlohmann::json& answer, const GenerateCall& call,
                                         const providers::HeaderList& headers) const;
  // The image bytes at `url` (two attempts, see the source).
  std::string _download(const std::string& url, const providers::HeaderList& auth_headers) const;

 private:
  std::string api_base_;
  double timeout_;
  const Clock& clock_;
};

// Runs `send` with a client on `direct` and, when that fails with NotSentError, once more
// with a client on `fallback`; returns the client whose call succeeded (its later calls,
// polls and downloads, go to the same host). Any other failure passes on at once.
ImageClient send_with_fallback(const std::string& direct, const std::string& fallback,
                               double timeout, const std::function<void(const ImageClient&)>& send,
                               const Clock& clock = real_clock());

// The body as a JSON object, or the diagnostic failure texts.
nlohmann::json _decode_json_response(std::string_view body, std::string_view endpoint,
                                     std::string_view request_id, std::string_view content_type);

}  // namespace app::generation
