// The job registry with a scripted pipeline: each job's runner waits until the test
// releases it with a result or an error.
#include "app/generation/jobs.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "app/common/clock.h"
#include "support/manual_clock.h"

namespace app::generation {
namespace {

using nlohmann::json;

// A pipeline whose runs block until released, one release per started run in order.
class ScriptedPipeline {
 public:
  struct Outcome {
    json result;
    std::string error;  // non-empty: thrown
    bool validation = false;
  };

  PipelineRunner runner() {
    return [this](const json& body, long long offset, ProgressSink& sink) {
      std::unique_lock lock(mutex_);
      const size_t index = started_.size();
      started_.push_back({body, offset});
      sink.update_progress([](GenerationProgress& p) { p.stage = "waiting_upstream"; });
      cv_.notify_all();
      cv_.wait(lock, [&] { return outcomes_.size() > index; });
      Outcome outcome = outcomes_[index];
      lock.unlock();
      sink.update_progress([](GenerationProgress& p) { p = GenerationProgress{}; });
      if (!outcome.error.empty()) {
        throw AppError(outcome.validation ? ErrorCode::kInvalidInput : ErrorCode::kUpstream,
                       outcome.error);
      }
      return outcome.result;
    };
  }
  void release(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(std::move(outcome));
    cv_.notify_all();
  }
  // Waits until `n` runs have started; returns (body, route offset) of run n - 1.
  std::pair<json, long long> started(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return started_.size() >= n; });
    return started_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<json, long long>> started_;
  std::vector<Outcome> outcomes_;
};

// The snapshot of `id` once every released job's worker has ended (the tests release
// every started job before they look).
json when_ended(const GenerationJobs& jobs, const std::string& id) {
  EXPECT_TRUE(jobs.wait_for_workers(10)) << "a worker did not end";
  auto snap = jobs.snapshot(id);
  return snap ? *snap : json();
}

class JobsTest : public ::testing::Test {
 protected:
  ~JobsTest() override {
    // Let every blocked worker finish before the pipeline goes away.
    for (int i = 0; i < 16; ++i) pipeline_.release({json::object(), "", false});
    EXPECT_TRUE(jobs_.wait_for_workers(10));
  }
  ScriptedPipeline pipeline_;
  testsupport::ManualClock clock_;
  GenerationJobs jobs_{pipeline_.runner(), clock_};
};

TEST_F(JobsTest, AJobRunsToCompletionAndItsSnapshotHidesTheBody) {
  const json body = {{"prompt", "p"}, {"secret_field", "x"}};
  const std::string id = jobs_.start(body);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(pipeline_.started(1), std::make_pair(body, 0LL));

  clock_.advance(2.25);
  json running = *jobs_.snapshot(id);
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["progress"]["active"], true);
  EXPECT_EQ(running["progress"]["stage"], "waiting_upstream");
  EXPECT_EQ(running["progress"]["elapsed"], 2.2);  // one decimal, halves to even
  EXPECT_EQ(running["elapsed"], 2.2);
  EXPECT_FALSE(running.contains("body"));
  EXPECT_FALSE(running.contains("cancel_event"));
  EXPECT_TRUE(running["result"].is_null());

  pipeline_.release({{{"status", "completed"}, {"count", 1}}, "", false});
  json done = when_ended(jobs_, id);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["result"]["count"], 1);
  EXPECT_EQ(done["error"], "");
  EXPECT_EQ(done["outcome"], "");
  EXPECT_EQ(done["progress"]["active"], false);
  EXPECT_EQ(done["progress"]["stage"], "idle");
  EXPECT_EQ(done["progress"]["elapsed"], 0.0);
  EXPECT_EQ(done["route_offset"], 0);
  EXPECT_FALSE(jobs_.snapshot("unknown").has_value());
}

TEST_F(JobsTest, FailuresKeepTheirTextAndOutcome) {
  const std::string validation = jobs_.start({{"n", 1}});
  pipeline_.started(1);
  pipeline_.release({json(), "请输入提示词", true});
  json failed = when_ended(jobs_, validation);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "请输入提示词");
  EXPECT_EQ(failed["outcome"], "failed");

  const std::string upstream = jobs_.start({{"n", 2}});
  pipeline_.started(2);
  pipeline_.release(
      {json(), "请求失败（500，接口 /v1/images/generations，request_id=-）：x", false});
  EXPECT_EQ(when_ended(jobs_, upstream)["outcome"], "uncertain");
}

TEST_F(JobsTest, CancelShowsAtOnceAndOnlyALaterFailureReplacesIt) {
  const std::string succeeds = jobs_.start({{"n", 1}});
  pipeline_.started(1);
  jobs_.cancel(succeeds);
  json cancelled = *jobs_.snapshot(succeeds);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["error"], "已停止等待");
  EXPECT_EQ(cancelled["progress"]["stage"], "idle");
  pipeline_.release({{{"status", "completed"}}, "", false});
  json after = when_ended(jobs_, succeeds);
  EXPECT_EQ(after["status"], "cancelled");
  EXPECT_TRUE(after["result"].is_null());

  const std::string fails = jobs_.start({{"n", 2}});
  pipeline_.started(2);
  jobs_.cancel(fails);
  pipeline_.release({json(), "网络连接失败：reset", false});
  json failed = when_ended(jobs_, fails);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["outcome"], "uncertain");
  jobs_.cancel("no-such-job");  // ignored
}

TEST_F(JobsTest, RetryRulesAndTheRouteOffset) {
  using Refusal = GenerationJobs::RetryRefusal;
  EXPECT_EQ(jobs_.retry("nope", true).refusal, Refusal::kUnknown);

  const json body = {{"prompt", "p"}};
  const std::string first = jobs_.start(body);
  pipeline_.started(1);
  EXPECT_EQ(jobs_.retry(first, true).refusal, Refusal::kRunning);
  pipeline_.release({json(), "请求超时（接口 /v1/images/generations，request_id=-）：t", false});
  when_ended(jobs_, first);

  EXPECT_EQ(jobs_.retry(first, false).refusal, Refusal::kUncertain);
  auto second = jobs_.retry(first, true);
  ASSERT_EQ(second.refusal, Refusal::kNone);
  EXPECT_EQ(pipeline_.started(2), std::make_pair(body, 1LL));
  pipeline_.release({json(), "请输入提示词", true});
  EXPECT_EQ(when_ended(jobs_, second.task_id)["route_offset"], 1);

  // A failed outcome retries without confirmation; completed jobs may be retried too.
  auto third = jobs_.retry(second.task_id, false);
  ASSERT_EQ(third.refusal, Refusal::kNone);
  EXPECT_EQ(pipeline_.started(3).second, 2);
  pipeline_.release({{{"ok", true}}, "", false});
  when_ended(jobs_, third.task_id);
  EXPECT_EQ(jobs_.retry(third.task_id, false).refusal, Refusal::kNone);
}

TEST_F(JobsTest, JobsAnHourPastTheirLastUpdateGoWhenTheNextIsCreated) {
  const std::string old_job = jobs_.start({{"n", 1}});
  pipeline_.started(1);
  pipeline_.release({{{"ok", true}}, "", false});
  when_ended(jobs_, old_job);
  const std::string recent = [&] {
    clock_.advance(1800);
    std::string id = jobs_.start({{"n", 2}});
    pipeline_.started(2);
    pipeline_.release({{{"ok", true}}, "", false});
    when_ended(jobs_, id);
    return id;
  }();

  clock_.advance(1801);  // the first job is 3601 s old, the second 1801 s
  EXPECT_TRUE(jobs_.snapshot(old_job).has_value());  // nothing is dropped until a start
  jobs_.start({{"n", 3}});
  EXPECT_FALSE(jobs_.snapshot(old_job).has_value());
  EXPECT_TRUE(jobs_.snapshot(recent).has_value());
}

TEST(JobsProgress, TheProgressRouteRecordIsIdle) {
  EXPECT_EQ(GenerationJobs::idle_progress(),
            json::parse(R"({"active": false, "stage": "idle", "message": "", "done": 0,
                            "total": 0, "started_at": 0.0, "elapsed": 0.0})"));
}

}  // namespace
}  // namespace app::generation
