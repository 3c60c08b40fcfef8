// Generation jobs: in-memory records, each run by a background thread of its own, that
// the generate routes start, the front end polls, cancels and retries. A restart of the
// back end forgets them; a job an hour past its last update is dropped when the next one
// is created.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/clock.h"
#include "app/generation/pipeline.h"

namespace app::generation {

inline constexpr double GENERATION_JOB_TTL_SECONDS = 3600;
inline constexpr const char* CANCELLED_TEXT = "已停止等待";

// Runs one pipeline for a job: (body, route offset, the job's progress sink) -> result.
using PipelineRunner = std::function<nlohmann::json(const nlohmann::json& body,
                                                    long long route_offset, ProgressSink&)>;

class GenerationJobs {
 public:
  // `clock` gives the records' times (wall()).
  explicit GenerationJobs(PipelineRunner runner, const Clock& clock = real_clock());
  ~GenerationJobs();
  GenerationJobs(const GenerationJobs&) = delete;
  GenerationJobs& operator=(const GenerationJobs&) = delete;

  // Creates a running job (dropping expired ones first) and starts its worker thread.
  std::string start(const nlohmann::json& body, long long route_offset = 0);

  // The status snapshot: every field but the body and the cancel event, progress with
  // "elapsed", and the job's own "elapsed". Nothing for an unknown or expired id.
  std::optional<nlohmann::json> snapshot(const std::string& id) const;

  // Sets the job's cancel event and, while it runs, shows it cancelled at once. Unknown
  // ids are ignored.
  void cancel(const std::string& id);

  enum class RetryRefusal { kNone, kUnknown, kRunning, kUncertain };
  struct RetryResult {
    RetryRefusal refusal = RetryRefusal::kNone;
    std::string task_id;  // the new job when not refused
  };
  // A new job with the old body and the old route offset + 1, unless refused.
  RetryResult retry(const std::string& id, bool acknowledge_uncertain);

  // Blocks until no job's worker thread runs any more (each has recorded how its job
  // ended) or `seconds` of real time have passed; true when none runs.
  bool wait_for_workers(double seconds) const;

  // The idle progress record with "elapsed" 0.0.
  static nlohmann::json idle_progress();

  struct State;  // shared with the worker threads (jobs.cpp)

 private:
  std::shared_ptr<State> state_;
};

}  // namespace app::generation
