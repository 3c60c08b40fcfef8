#include "app/generation/jobs.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/common/error.h"
#include "app/common/ids.h"
#include "app/common/log.h"
#include "app/generation/image_client.h"

namespace app::generation {
namespace {

using nlohmann::json;

struct Job {
  std::string id;
  std::string status = "running";
  json body;
  long long route_offset = 0;
  json result;  // null until completed
  std::string error;
  std::string outcome;
  double created_at = 0;
  double updated_at = 0;
  std::shared_ptr<CancelEvent> cancel_event = std::make_shared<CancelEvent>(false);
  GenerationProgress progress;
};

double elapsed_since(double start, double now) {
  if (start == 0) return 0.0;
  double seconds = std::max(0.0, now - start);
  return std::nearbyint(seconds * 10) / 10;  // halves to even
}

}  // namespace

struct GenerationJobs::State {
  PipelineRunner runner;
  const Clock& clock;
  mutable std::mutex mutex;  // the job map and every field of every job
  std::map<std::string, Job> jobs;
  int workers = 0;  // worker threads not yet ended, under `mutex`
  mutable std::condition_variable workers_ended;

  State(PipelineRunner r, const Clock& c) : runner(std::move(r)), clock(c) {}
};

namespace {

// The progress target of one job: every change replaces the job's progress by an
// updated copy under the registry lock.
class JobProgress : public ProgressSink {
 public:
  JobProgress(std::shared_ptr<GenerationJobs::State> state, std::string id)
      : state_(std::move(state)), id_(std::move(id)) {}
  std::string job_id() const override { return id_; }
  void update_progress(const std::function<void(GenerationProgress&)>& change) override;

 private:
  std::shared_ptr<GenerationJobs::State> state_;
  std::string id_;
};

}  // namespace

void JobProgress::update_progress(const std::function<void(GenerationProgress&)>& change) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->jobs.find(id_);
  if (it == state_->jobs.end()) return;
  GenerationProgress copy = it->second.progress;
  change(copy);
  it->second.progress = std::move(copy);
  it->second.updated_at = state_->clock.wall();
}

GenerationJobs::GenerationJobs(PipelineRunner runner, const Clock& clock)
    : state_(std::make_shared<State>(std::move(runner), clock)) {}

GenerationJobs::~GenerationJobs() = default;

std::string GenerationJobs::start(const json& body, long long route_offset) {
  const std::string id = random_hex(32);
  json body_copy = body;
  {
    std::lock_guard lock(state_->mutex);
    const double now = state_->clock.wall();
    for (auto it = state_->jobs.begin(); it != state_->jobs.end();) {
      if (now - it->second.updated_at > GENERATION_JOB_TTL_SECONDS) {
        it = state_->jobs.erase(it);
      } else {
        ++it;
      }
    }
    Job job;
    job.id = id;
    job.body = body;
    job.route_offset = route_offset;
    job.created_at = job.updated_at = now;
    job.progress.active = true;
    job.progress.stage = "preparing";
    job.progress.started_at = now;
    state_->jobs.emplace(id, std::move(job));
    ++state_->workers;
  }

  // The worker never keeps the process alive: it is detached, and the process ends
  // with _exit without waiting for it.
  auto worker = [state = state_, id, body = std::move(body_copy), route_offset] {
    struct Ended {  // counted off after every other step of the worker
      GenerationJobs::State& state;
      ~Ended() {
        std::lock_guard lock(state.mutex);
        --state.workers;
        state.workers_ended.notify_all();
      }
    } ended{*state};
    JobProgress sink(state, id);
    auto finish = [&](const std::function<void(Job&)>& change) {
      std::lock_guard lock(state->mutex);
      auto it = state->jobs.find(id);
      if (it == state->jobs.end()) return;
      change(it->second);
      it->second.updated_at = state->clock.wall();
    };
    try {
      json result = state->runner(body, route_offset, sink);
      finish([&](Job& job) {
        if (job.cancel_event->load()) {
          job.status = "cancelled";
          job.error = CANCELLED_TEXT;
        } else {
          job.status = "completed";
          job.result = std::move(result);
        }
      });
    } catch (const AppError& e) {
      const bool validation = e.code() == ErrorCode::kInvalidInput;
      if (!validation) log_error(std::string("Generation job ") + id + " failed: " + e.what());
      finish([&](Job& job) {
        job.status = "failed";
        job.error = e.what();
        job.outcome = classify_generation_outcome(e);
      });
    } catch (const std::exception& e) {
      log_error(std::string("Generation job ") + id + " failed: " + type_name(e) + ": " + e.what());
      finish([&](Job& job) {
        job.status = "failed";
        job.error = e.what();
        job.outcome = classify_generation_outcome(e);
      });
    } catch (...) {
      finish([&](Job& job) {
        job.status = "failed";
        job.error = "生成任务异常结束";
        job.outcome = "uncertain";
      });
    }
  };
  try {
    std::thread(std::move(worker)).detach();
  } catch (const std::system_error& e) {
    // No thread: the job would stay "running" for ever, so it is not kept.
    std::lock_guard lock(state_->mutex);
    state_->jobs.erase(id);
    --state_->workers;
    throw AppError(ErrorCode::kInternal, std::string("无法启动生成任务：") + e.what());
  }
  return id;
}

bool GenerationJobs::wait_for_workers(double seconds) const {
  std::unique_lock lock(state_->mutex);
  return state_->workers_ended.wait_for(lock, std::chrono::duration<double>(seconds),
                                        [&] { return state_->workers == 0; });
}

std::optional<json> GenerationJobs::snapshot(const std::string& id) const {
  Job job;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->jobs.find(id);
    if (it == state_->jobs.end()) return std::nullopt;
    job = it->second;
  }
  const double now = state_->clock.wall();
  json progress = job.progress.to_json();
  if (job.status != "running") {
    progress["active"] = false;
    progress["stage"] = "idle";
  }
  progress["elapsed"] = elapsed_since(job.progress.started_at, now);
  return json{{"id", job.id},
              {"status", job.status},
              {"route_offset", job.route_offset},
              {"result", job.result},
              {"error", job.error},
              {"outcome", job.outcome},
              {"created_at", job.created_at},
              {"updated_at", job.updated_at},
              {"progress", progress},
              {"elapsed", elapsed_since(job.created_at, now)}};
}

void GenerationJobs::cancel(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->jobs.find(id);
  if (it == state_->jobs.end()) return;
  it->second.cancel_event->store(true);
  if (it->second.status == "running") {
    it->second.status = "cancelled";
    it->second.error = CANCELLED_TEXT;
    it->second.updated_at = state_->clock.wall();
  }
}

GenerationJobs::RetryResult GenerationJobs::retry(const std::string& id,
                                                  bool acknowledge_uncertain) {
  json body;
  long long offset = 0;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->jobs.find(id);
    if (it == state_->jobs.end()) return {RetryRefusal::kUnknown, {}};
    const Job& old = it->second;
    if (old.status == "running") return {RetryRefusal::kRunning, {}};
    if (old.outcome == "uncertain" && !acknowledge_uncertain) return {RetryRefusal::kUncertain, {}};
    body = old.body;
    offset = old.route_offset + 1;
  }
  return {RetryRefusal::kNone, start(body, offset)};
}

json GenerationJobs::idle_progress() {
  json progress = GenerationProgress{}.to_json();
  progress["elapsed"] = 0.0;
  return progress;
}

}  // namespace app::generation
