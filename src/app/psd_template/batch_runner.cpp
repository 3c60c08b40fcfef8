#include "app/psd_template/batch_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/bridge/bridge_call.h"
#include "app/bridge/contract.h"
#include "app/common/clock.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/ids.h"
#include "app/common/json.h"
#include "app/common/log.h"
#include "app/common/text.h"
#include "app/platform/paths.h"
#include "app/platform/system_info.h"
#include "app/psd_template/template_store.h"
#include "app/xlsx_reader/xlsx_reader.h"

namespace app::psd_template {
namespace {

namespace fs = std::filesystem;
namespace cmd = bridge::cmd;
namespace field = bridge::field;
using nlohmann::json;

constexpr const char* kNoJob = "任务不存在或已过期";
constexpr const char* kPauseText =
    "连续 3 次与 Photoshop 失联。请重启 Photoshop 后用「续跑」恢复剩余行";

struct Job {
  std::string id, template_id, excel_path, output_dir, resume_job_id;
  json variables, row_data;
  fs::path source_psd, record_dir;
  double created_at = 0;

  // Guarded by `mutex`.
  mutable std::mutex mutex;
  std::condition_variable cancel_cv;
  bool cancel = false;
  // Set with `cancel`; ends a wait for Photoshop at once (read without the lock).
  std::atomic<bool> stop{false};
  std::string status = "running";
  std::string error;
  json rows = json::array();
  double updated_at = 0;
};

// A lost contact (time-out or silent failure) is told from a plug-in error by its text.
bool contact_lost(const std::string& text) {
  return text.find("静默失败") != std::string::npos || text.find("超时") != std::string::npos;
}

bool plain_folder_name(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\\') == std::string::npos;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

std::string row_file_name(size_t index) { return "row-" + std::to_string(index) + ".result.json"; }

// The earlier rows of a job being resumed: job.json's list, with each row taken from
// its row file instead when that file is at least as new as job.json. job.json is
// rewritten only when a run starts and ends while the row files follow every change,
// so after a crash only the row files know which rows finished.
std::optional<json> earlier_rows(const fs::path& batch_root, const std::string& job_id) {
  if (!plain_folder_name(job_id)) return std::nullopt;
  const fs::path dir = batch_root / platform::path_from_utf8(job_id);
  json job;
  std::error_code ec;
  try {
    job = parse_json(read_file_bytes(dir / "job.json"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!job.is_object()) return std::nullopt;
  json rows = job.value("rows", json::array());
  if (!rows.is_array()) rows = json::array();
  const auto job_time = fs::last_write_time(dir / "job.json", ec);
  if (ec) return rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    const fs::path row_file = dir / "rows" / platform::path_from_utf8(row_file_name(i));
    std::error_code rec;
    const auto row_time = fs::last_write_time(row_file, rec);
    if (rec || row_time < job_time) continue;
    try {
      json row = parse_json(read_file_bytes(row_file));
      if (row.is_object()) rows[i] = std::move(row);
    } catch (const std::exception&) {
      // a damaged row file leaves job.json's state
    }
  }
  return rows;
}

json snapshot_of(const Job& job) {
  std::lock_guard lock(job.mutex);
  int done = 0, ok = 0, failed = 0, uncertain = 0;
  for (const json& row : job.rows) {
    const std::string s = row.value("status", "");
    if (s != "pending" && s != "running") ++done;
    ok += s == "ok";
    failed += s == "failed";
    uncertain += s == "uncertain";
  }
  return {{"id", job.id},
          {"status", job.status},
          {"error", job.error},
          {"output_dir", job.output_dir},
          {"resume_job_id", job.resume_job_id},
          {"rows", job.rows},
          {"created_at", job.created_at},
          {"updated_at", job.updated_at},
          {"done", done},
          {"total", job.rows.size()},
          {"ok_count", ok},
          {"failed_count", failed},
          {"uncertain_count", uncertain}};
}

// One run of a batch on its worker thread.
class Run {
 public:
  Run(std::shared_ptr<Job> job, bridge::BridgeState* bridge, BatchTimings timings,
      const Clock& clock)
      : job_(std::move(job)), bridge_(bridge), t_(timings), clock_(clock) {}

  void operator()() {
    try {
      run();
    } catch (const fs::filesystem_error& e) {
      fatal(e,
            "无法写入批量记录（" + platform::path_to_utf8(e.path1()) + "）：" + e.code().message());

    } catch (const std::system_error& e) {
      fatal(e, std::string("无法写入批量记录：") + e.what());
    } catch (const AppError& e) {
      fatal(e, e.user_text());
    } catch (const std::exception& e) {
      fatal(e, e.what());
    }
  }

 private:
  using Fields = std::vector<std::pair<std::string, json>>;

  // Anything that escapes a run ends the batch failed with the error's text.
  void fatal(const std::exception& e, const std::string& text) {
    log_error(std::string("psd batch ") + job_->id + " failed: " + e.what());
    {
      std::lock_guard lock(job_->mutex);
      job_->status = "failed";
      job_->error = text;
      job_->updated_at = clock_.wall();
    }
    log("[fatal] " + text);
  }

  void log(const std::string& message) {
    const std::tm local = platform::local_time(std::time(nullptr));
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::ofstream out(job_->record_dir / "batch.log", std::ios::app | std::ios::binary);
    out << clock << ' ' << message << '\n';  // a log that cannot be written is ignored
  }

  void write_job() {
    json record;
    {
      std::lock_guard lock(job_->mutex);
      record = {{"id", job_->id},
                {"status", job_->status},
                {"template_id", job_->template_id},
                {"excel_path", job_->excel_path},
                {"output_dir", job_->output_dir},
                {"variables", job_->variables},
                {"rows", job_->rows},
                {"error", job_->error}};
    }
    record["updated_at"] = clock_.wall();
    atomic_write_text(job_->record_dir / "job.json", dump_json_pretty(record));
  }

  void write_row(const json& row) {
    atomic_write_text(job_->record_dir / "rows" /
                          platform::path_from_utf8(row_file_name(row["index"].get<size_t>())),
                      dump_json_pretty(row));
  }

  // Updates the given fields of a row under the job lock, then writes its file and
  // logs the fields in the order given.
  void mark(size_t index, const Fields& fields) {
    json copy;
    {
      std::lock_guard lock(job_->mutex);
      json& row = job_->rows[index];
      for (const auto& [k, v] : fields) row[k] = v;
      copy = row;
      job_->updated_at = clock_.wall();
    }
    write_row(copy);
    std::string line = "[row " + std::to_string(index) + "] ";
    for (size_t i = 0; i < fields.size(); ++i)
      line += (i ? ", " : "") + fields[i].first + "=" + json_text(fields[i].second);
    log(line);
  }

  bool cancelled() {
    std::lock_guard lock(job_->mutex);
    return job_->cancel;
  }

  // Waits `seconds` unless the cancel signal comes first; true when cancelled.
  bool wait_or_cancel(double seconds) {
    std::unique_lock lock(job_->mutex);
    return job_->cancel_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [&] { return job_->cancel; });
  }

  std::string value_of(size_t index, const json& variable) const {
    const json& row = job_->row_data[index];
    const std::string key = json_text(variable.value("excel_field_key", json()));
    if (!row.is_object() || !row.contains(key)) return "";
    return trim(json_text(row[key]));
  }

  static std::string name_of(const json& variable) {
    const std::string label = json_text(variable.value("label", json()));
    return label.empty() ? json_text(variable.value("ps_id", json())) : label;
  }

  static bool has_ps_id(const json& variable) {
    const json ps = variable.value("ps_id", json());
    return !(ps.is_null() || (ps.is_number() && ps == 0) ||
             (ps.is_string() && trim(ps.get<std::string>()).empty()));
  }

  void close_quietly(const json& document_id) {
    try {
      bridge::bridge_call(bridge_, cmd::kCloseDocument, {{field::kDocumentId, document_id}},
                          t_.close_document, &job_->stop);
    } catch (const std::exception&) {
    }
  }

  // The first image file of row `i` that does not exist; empty when every one does.
  std::string missing_image(size_t i, const std::vector<json>& images) const {
    for (const json& v : images) {
      const std::string path = value_of(i, v);
      std::error_code ec;
      if (!path.empty() && !fs::is_regular_file(platform::path_from_utf8(path), ec)) return path;
    }
    return {};
  }

  struct RowFill {
    std::vector<std::string> warnings;       // text layers set with the plug-in's fallback
    std::vector<std::string> update_errors;  // layers Photoshop refused, "name: reason"
  };
  // Sets row `i`'s values into the open document, in `ordered` order (images, then
  // texts). A stop and a lost contact are thrown; any other refusal is kept per layer.
  RowFill fill_layers(size_t i, const json& document_id, const std::vector<json>& ordered) {
    RowFill fill;
    for (const json& v : ordered) {
      const std::string value = value_of(i, v);
      if (value.empty() || !has_ps_id(v)) continue;
      const bool image = json_text(v.value("type", json())) == "image";
      try {
        if (image) {
          bridge::bridge_call(bridge_, cmd::kReplaceSmartObject,
                              {{field::kDocumentId, document_id},
                               {field::kLayerId, v["ps_id"]},
                               {field::kFilePath, value}},
                              t_.replace_smart_object, &job_->stop);
        } else {
          const json r = bridge::bridge_call(bridge_, cmd::kSetTextLayer,
                                             {{field::kDocumentId, document_id},
                                              {field::kLayerId, v["ps_id"]},
                                              {field::kText, value}},
                                             t_.set_text_layer, &job_->stop);
          const json fallback = app::json_member(r, field::kFallback);
          if ((fallback.is_boolean() && fallback.get<bool>()) ||
              (fallback.is_number() && fallback != 0))
            fill.warnings.push_back("图层 " + name_of(v) + " 文字样式可能丢失（fallback）");
        }
      } catch (const bridge::BridgeWaitStopped&) {
        throw;
      } catch (const AppError& e) {
        if (contact_lost(e.user_text())) throw;
        fill.update_errors.push_back(name_of(v) + ": " + e.user_text());
      }
    }
    return fill;
  }

  void run() {
    fs::create_directories(job_->record_dir / "rows");
    write_job();
    json rows;
    {
      std::lock_guard lock(job_->mutex);
      rows = job_->rows;
    }
    for (const json& row : rows) write_row(row);
    log("[start] rows=" + std::to_string(rows.size()) + " output=" + job_->output_dir +
        (job_->resume_job_id.empty() ? "" : " resume=" + job_->resume_job_id));

    std::vector<json> images, texts;
    for (const json& v : job_->variables)
      (json_text(v.value("type", json())) == "image" ? images : texts).push_back(v);
    std::vector<json> ordered = images;
    ordered.insert(ordered.end(), texts.begin(), texts.end());
    int lost = 0;

    for (size_t i = 0; i < rows.size(); ++i) {
      if (cancelled()) break;
      if (rows[i].value("status", "") == "ok") continue;

      const std::string missing = missing_image(i, images);
      if (!missing.empty()) {
        mark(i, {{"status", "failed"}, {"error", "图片文件不存在：" + missing}});
        continue;
      }
      if (lost > 0) {
        log("[wait] 心跳自愈等待 30s（连续 uncertain " + std::to_string(lost) + "）");
        if (wait_or_cancel(t_.after_uncertain)) break;
      }
      mark(i, {{"status", "running"}, {"error", ""}});

      json document_id;
      bool open = false;
      try {
        const json opened = bridge::bridge_call(
            bridge_, cmd::kOpenPsd, {{field::kFilePath, platform::path_to_utf8(job_->source_psd)}},
            t_.open_psd, &job_->stop);
        document_id = app::json_member(opened, field::kDocumentId);
        open = true;
        const RowFill fill = fill_layers(i, document_id, ordered);
        const std::vector<std::string>& warnings = fill.warnings;
        const std::vector<std::string>& update_errors = fill.update_errors;
        const std::string output = platform::path_to_utf8(
            platform::path_from_utf8(job_->output_dir) /
            platform::path_from_utf8("row-" + std::to_string(i + 1) + ".psd"));
        bridge::bridge_save_psd(bridge_, output, document_id, t_.save_psd_as, &job_->stop);
        try {
          bridge::bridge_call(bridge_, cmd::kCloseDocument, {{field::kDocumentId, document_id}},
                              t_.close_document, &job_->stop);
        } catch (const bridge::BridgeWaitStopped&) {
          // The row's document is saved; only its closing was not confirmed.
        } catch (const AppError&) {
          log("[row " + std::to_string(i) + "] close 失败（不影响产物）");
        }
        open = false;
        lost = 0;
        if (!update_errors.empty())
          mark(i, {{"status", "failed"},
                   {"error", join(update_errors, "；")},
                   {"output_path", ""},
                   {"warnings", join(warnings, "；")}});
        else
          mark(i, {{"status", "ok"},
                   {"error", ""},
                   {"output_path", output},
                   {"warnings", join(warnings, "；")}});
      } catch (const bridge::BridgeWaitStopped& e) {
        // Cancelled while Photoshop was working on this row: like a lost contact its
        // outcome is unknown, so a resume redoes it. Nothing more is sent.
        mark(i, {{"status", "uncertain"}, {"error", e.user_text()}});
        break;
      } catch (const AppError& e) {
        const std::string text = e.user_text();
        if (contact_lost(text)) {
          ++lost;
          mark(i, {{"status", "uncertain"}, {"error", text}});
          if (lost >= MAX_CONSECUTIVE_UNCERTAIN) {
            {
              std::lock_guard lock(job_->mutex);
              job_->status = "paused_uncertain";
              job_->error = kPauseText;
              job_->updated_at = clock_.wall();
            }
            log("[pause] consecutive_uncertain=3");
            write_job();
            return;
          }
        } else {
          mark(i, {{"status", "failed"}, {"error", text}});
          lost = 0;
        }
        if (open) close_quietly(document_id);
      }
    }

    std::string status;
    {
      std::lock_guard lock(job_->mutex);
      if (job_->cancel)
        job_->status = "cancelled";
      else if (job_->status == "running")
        job_->status = "completed";
      status = job_->status;
      job_->updated_at = clock_.wall();
    }
    // The log line first: whoever sees the final record also finds the line.
    log("[end] status=" + status);
    write_job();
  }

  std::shared_ptr<Job> job_;
  bridge::BridgeState* bridge_;
  BatchTimings t_;
  const Clock& clock_;
};

}  // namespace

BatchTimings BatchTimings::scaled(double scale) const {
  auto whole = [&](int seconds) {
    return std::max(1, static_cast<int>(std::ceil(seconds * scale - 1e-9)));
  };
  BatchTimings out;
  out.open_psd = whole(open_psd);
  out.replace_smart_object = whole(replace_smart_object);
  out.set_text_layer = whole(set_text_layer);
  out.save_psd_as = whole(save_psd_as);
  out.close_document = whole(close_document);
  out.after_uncertain = after_uncertain * scale;
  return out;
}

struct BatchRunner::Impl {
  fs::path app_data_dir;
  bridge::BridgeState* bridge = nullptr;
  BatchTimings timings;
  const Clock* clock = nullptr;
  mutable std::mutex registry_mutex;
  std::map<std::string, std::shared_ptr<Job>> jobs;

  std::shared_ptr<Job> find(const std::string& id) const {
    std::lock_guard lock(registry_mutex);
    auto it = jobs.find(id);
    if (it == jobs.end()) throw AppError(ErrorCode::kNotFound, kNoJob);
    return it->second;
  }
};

BatchRunner::BatchRunner(fs::path app_data_dir, bridge::BridgeState* bridge, BatchTimings timings,
                         const Clock& clock)
    : impl_(std::make_shared<Impl>()) {
  impl_->clock = &clock;
  impl_->app_data_dir = std::move(app_data_dir);
  impl_->bridge = bridge;
  impl_->timings = timings;
}

BatchRunner::~BatchRunner() = default;

json BatchRunner::start(const BatchStart& request) {
  const std::string template_id = trim(request.template_id);
  const std::string excel_path = trim(request.excel_path);
  if (template_id.empty() || excel_path.empty())
    throw AppError(ErrorCode::kInvalidInput, "缺少 template_id 或 excel_path");
  absolute_user_path(excel_path);
  // A relative output folder would land in the server's working folder.
  if (!trim(request.output_dir).empty()) absolute_user_path(trim(request.output_dir));

  if (impl_->bridge) {
    try {
      const auto snap = impl_->bridge->snapshot();
      const std::string registered = snap.photoshop ? trim(snap.photoshop->plugin_version) : "";
      const std::string shipped = bridge::bundled_plugin_version();
      if (!registered.empty() && !shipped.empty() && registered != shipped)
        throw AppError(ErrorCode::kConflict,
                       "PS 里的插件是 " + registered + "，工作台自带 " + shipped +
                           "。请重启 Photoshop 后再开始批量套版",
                       {{"plugin_version_mismatch", true}});
    } catch (const AppError&) {
      throw;
    } catch (const std::exception&) {
      // a failure inside the version test itself does not stop the batch
    }
  }

  TemplateStore store(impl_->app_data_dir);
  const json config = store.load_slot_config(template_id);
  const json variables = config.value("variables", json::array());
  if (!variables.is_array() || variables.empty())
    throw AppError(ErrorCode::kInvalidInput, "模板还没有绑定配置，请先完成图层绑定");
  const json defs = config.value("field_definitions", json::array());
  if (!defs.is_array() || defs.empty())
    throw AppError(ErrorCode::kInvalidInput, "模板还没有绑定配置，请先完成图层绑定");
  // The header check and the data rows come from one reading of the spreadsheet.
  const json book = xlsx::read_workbook(platform::path_from_utf8(excel_path));
  const json check = xlsx::check_headers(book, defs);
  if (!check["missing"].empty()) {
    std::vector<std::string> missing;
    for (const json& k : check["missing"]) missing.push_back(k.get<std::string>());
    throw AppError(ErrorCode::kInvalidInput, "Excel 缺少列：" + join(missing, "、"));
  }
  const json row_data = book["rows"];
  if (row_data.empty()) throw AppError(ErrorCode::kInvalidInput, "Excel 没有数据行");

  std::string output_dir = trim(request.output_dir);
  if (output_dir.empty())
    output_dir = platform::path_to_utf8(impl_->app_data_dir / "psd-batch-output" /
                                        platform::path_from_utf8(template_id));
  std::error_code ec;
  const fs::path output_folder = platform::path_from_utf8(output_dir);
  fs::create_directories(output_folder, ec);
  if (ec && !fs::is_directory(output_folder))
    throw AppError(ErrorCode::kInvalidInput,
                   "无法创建输出文件夹：" + output_dir + "（" + ec.message() + "）");

  auto job = std::make_shared<Job>();
  job->id = random_hex(32);
  const fs::path batch_root = impl_->app_data_dir / "psd-batch";
  const std::string resume_id = trim(request.resume_job_id);
  json earlier = json::array();
  if (!resume_id.empty()) {
    auto rows = earlier_rows(batch_root, resume_id);
    if (!rows) throw AppError(ErrorCode::kNotFound, "找不到要续跑的任务：" + resume_id);
    earlier = std::move(*rows);
  }
  for (size_t i = 0; i < row_data.size(); ++i) {
    const json before = i < earlier.size() && earlier[i].is_object() ? earlier[i] : json::object();
    const bool was_ok = before.value("status", json()) == "ok";
    job->rows.push_back({{"index", i},
                         {"status", was_ok ? "ok" : "pending"},
                         {"error", ""},
                         {"output_path", json_text(before.value("output_path", json()))}});
  }
  job->template_id = template_id;
  job->excel_path = excel_path;
  job->output_dir = output_dir;
  job->resume_job_id = resume_id;
  job->variables = variables;
  job->row_data = row_data;
  job->source_psd = store.template_source_path(template_id);
  job->record_dir = batch_root / platform::path_from_utf8(job->id);

  job->created_at = job->updated_at = impl_->clock->wall();

  {
    std::lock_guard lock(impl_->registry_mutex);
    const double oldest = job->created_at - SPS_BATCH_TTL_SECONDS;
    for (auto it = impl_->jobs.begin(); it != impl_->jobs.end();) {
      double updated;
      {
        std::lock_guard job_lock(it->second->mutex);
        updated = it->second->updated_at;
      }
      it = updated < oldest ? impl_->jobs.erase(it) : std::next(it);
    }
    impl_->jobs[job->id] = job;
  }
  std::thread(Run(job, impl_->bridge, impl_->timings, *impl_->clock)).detach();
  return {{"ok", true},
          {"job_id", job->id},
          {"row_count", row_data.size()},
          {"truncated", book.value("truncated", false)}};
}

json BatchRunner::status(const std::string& job_id) const {
  return snapshot_of(*impl_->find(job_id));
}

void BatchRunner::cancel(const std::string& job_id) {
  auto job = impl_->find(job_id);
  {
    std::lock_guard lock(job->mutex);
    job->cancel = true;
  }
  job->stop = true;
  job->cancel_cv.notify_all();
}

fs::path BatchRunner::output_dir(const std::string& job_id) const {
  return platform::path_from_utf8(impl_->find(job_id)->output_dir);
}

}  // namespace app::psd_template
