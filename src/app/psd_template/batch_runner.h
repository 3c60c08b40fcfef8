// Template batches: one PSD per spreadsheet row, made by driving Photoshop through the
// bridge on a background thread per batch. Every row's state is written to disk
// before and after it is worked on ("psd-batch/{job id}": job.json, one file per row,
// batch.log), a row whose outcome is open after a lost contact is told apart from a
// failed one, three lost contacts in a row pause the batch, and a resume redoes
// exactly the rows that did not finish.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge/bridge_state.h"
#include "app/common/clock.h"

namespace app::psd_template {

// A job is dropped from the registry when a batch starts and its last update lies
// further back than this.
inline constexpr double SPS_BATCH_TTL_SECONDS = 86400;
inline constexpr int MAX_CONSECUTIVE_UNCERTAIN = 3;

// Waits of one row, in seconds.
struct BatchTimings {
  int open_psd = 120;
  int replace_smart_object = 120;
  int set_text_layer = 30;
  int save_psd_as = 180;
  int close_document = 15;
  double after_uncertain = 30;  // before a row that follows a lost contact

  // Every wait multiplied by `scale`; the bridge waits rounded up to whole seconds
  // and at least 1 (test runs use a small scale).
  BatchTimings scaled(double scale) const;
};

struct BatchStart {
  std::string template_id;
  std::string excel_path;
  std::string output_dir;     // empty: psd-batch-output/{template_id}
  std::string resume_job_id;  // empty: a fresh batch
};

class BatchRunner {
 public:
  // Records go to `app_data_dir`/psd-batch, templates come from its psd-templates;
  // `bridge` (null: no bridge) and `clock` (job times and the registry's pruning) live
  // longer than every batch.
  BatchRunner(std::filesystem::path app_data_dir, bridge::BridgeState* bridge,
              BatchTimings timings = {}, const Clock& clock = real_clock());
  ~BatchRunner();
  BatchRunner(const BatchRunner&) = delete;
  BatchRunner& operator=(const BatchRunner&) = delete;

  // Runs the start checks in order and starts the worker; {"ok", "job_id",
  // "row_count"}. Throws AppError with the texts of each check (400, 404 for an
  // unknown resume id, 409 with "plugin_version_mismatch" for a version mismatch).
  nlohmann::json start(const BatchStart& request);
  // The job's snapshot with its counts; kNotFound "任务不存在或已过期".
  nlohmann::json status(const std::string& job_id) const;
  // Raises the job's cancel signal; kNotFound as above.
  void cancel(const std::string& job_id);
  // The job's output folder; kNotFound as above.
  std::filesystem::path output_dir(const std::string& job_id) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace app::psd_template
