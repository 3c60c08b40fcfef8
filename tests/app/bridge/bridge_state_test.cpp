#include "app/bridge/bridge_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/bridge/contract.h"
#include "app/common/clock.h"
#include "app/common/json.h"
#include "bridge_fixture.h"
#include "support/step_clock.h"

namespace app::bridge {
namespace {

using nlohmann::json;

// A WebSocket client as the state sees it: records frames, can be made to fail; `during_send`
// runs inside each send (a send that stalls while the clock moves on).
class FakeClient : public PushClient {
 public:
  explicit FakeClient(bool fail = false, std::function<void()> during_send = {})
      : fail_(fail), during_send_(std::move(during_send)) {}
  bool is_closed() const override { return closed_; }
  bool send_text(std::string_view text) override {
    if (during_send_) during_send_();
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (fail_) {
      closed_ = true;
      return false;
    }
    frames_.emplace_back(text);
    return true;
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  std::atomic<bool> closed_{false};

 private:
  bool fail_;
  std::function<void()> during_send_;
  std::mutex mutex_;
  std::vector<std::string> frames_;
  int attempts_ = 0;
};

using bridgetest::TestClock;

// A 0.3 s acknowledgement time-out on `clock`, with no reaper thread: the test runs each
// reaper round itself (BridgeState::reap).
BridgeStateOptions manual_options(TestClock& clock) {
  BridgeStateOptions o;
  o.ack_timeout_seconds = 0.3;
  o.reaper_interval_seconds = 0;
  o.clock = &clock;
  return o;
}

TEST(BridgeState, PayloadPathsBecomeAllowedFiles) {
  BridgeState state;
  state.enqueue_command("import-layer-stack",
                        {{"layers", json::array({{{"file_path", "a.png"}}, "plain.png"})},
                         {"file_paths", json::array({"", "b.png"})}});
  EXPECT_TRUE(state.file_is_allowed("a.png"));
  EXPECT_TRUE(state.file_is_allowed("b.png"));
  EXPECT_FALSE(state.file_is_allowed("plain.png"));
  EXPECT_FALSE(state.file_is_allowed(""));
  EXPECT_FALSE(state.file_is_allowed("./a.png"));
}

TEST(BridgeState, WithoutClientsCommandsWaitForThePoll) {
  BridgeState state;
  const int64_t before = app::now_ms();
  std::string first = state.enqueue_command("open-psd", {{"file_path", "/t/a.psd"}});
  std::string second = state.enqueue_command("close-document", json());
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);

  auto c1 = state.next_command();
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->id, first);
  EXPECT_EQ(c1->type, "open-psd");
  EXPECT_EQ(c1->payload, json({{"file_path", "/t/a.psd"}}));
  EXPECT_GE(c1->created_at, before);
  auto c2 = state.next_command();
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->id, second);
  EXPECT_EQ(c2->payload, json::object());
  EXPECT_FALSE(state.next_command());
  EXPECT_EQ(state.command_silence_seconds(first), 0.0);
}

TEST(BridgeState, PushGoesToOneClientAndAnAckKeepsItOutOfTheQueue) {
  TestClock clock;
  BridgeState state(manual_options(clock));
  auto a = std::make_shared<FakeClient>();
  auto b = std::make_shared<FakeClient>();
  state.ws_add(a);
  state.ws_add(b);
  std::string id = state.enqueue_command("import-results", {{"file_paths", {"x.png"}}});
  ASSERT_EQ(a->frames().size(), 1u);
  EXPECT_EQ(b->attempts(), 0);
  json frame = json::parse(a->frames()[0]);
  EXPECT_EQ(frame["type"], "command");
  EXPECT_EQ(frame["command"]["id"], id);
  EXPECT_EQ(frame["command"]["type"], "import-results");
  EXPECT_EQ(frame["command"]["payload"], json({{"file_paths", {"x.png"}}}));
  EXPECT_TRUE(frame["command"]["created_at"].is_number_integer());

  state.ack_command(id);
  clock.advance(1.0);
  state.reap();
  EXPECT_FALSE(state.next_command());
}

TEST(BridgeState, UnackedPushMovesToTheQueueAfterTheTimeout) {
  TestClock clock;
  BridgeState state(manual_options(clock));
  auto client = std::make_shared<FakeClient>();
  state.ws_add(client);
  testing::internal::CaptureStdout();
  std::string id = state.enqueue_command("close-document", json::object());
  EXPECT_FALSE(state.next_command());
  clock.advance(0.25);
  state.reap();
  EXPECT_FALSE(state.next_command());  // within the time-out
  clock.advance(0.1);
  state.reap();
  std::optional<Command> moved = state.next_command();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->id, id);
  EXPECT_NE(out.find("[bridge-ws] Command " + id.substr(0, 8) +
                     " unacked after 0.3s, moving to HTTP queue"),
            std::string::npos)
      << out;
}

TEST(BridgeState, ARequeuedPushThatRanOverTheSocketIsNotPolledAgain) {
  // The socket was slow, not dead: after the command moved to the poll queue its
  // acknowledgement or its result still arrived there. A poll must not run it again.
  for (const bool with_result : {false, true}) {
    SCOPED_TRACE(with_result ? "late result" : "late acknowledgement");
    TestClock clock;
    BridgeState state(manual_options(clock));
    state.ws_add(std::make_shared<FakeClient>());
    testing::internal::CaptureStdout();
    const std::string id = state.enqueue_command("save-psd-as", json::object());
    clock.advance(1.0);
    state.reap();
    ASSERT_EQ(state.queued_count(), 1u);
    if (with_result) {
      state.finish_command(id, {{"ok", true}});
    } else {
      state.ack_command(id);
    }
    EXPECT_FALSE(state.next_command());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[bridge] command_skipped id=" + id.substr(0, 8)), std::string::npos) << out;
  }
}

TEST(BridgeState, FailedOrClosedClientsAreDroppedAndTheQueueTakesOver) {
  BridgeState state;
  auto closed = std::make_shared<FakeClient>();
  closed->closed_ = true;
  auto failing = std::make_shared<FakeClient>(/*fail=*/true);
  auto good = std::make_shared<FakeClient>();
  state.ws_add(closed);
  state.ws_add(failing);
  state.ws_add(good);
  state.enqueue_command("a", json::object());
  EXPECT_EQ(closed->attempts(), 0);
  EXPECT_EQ(failing->attempts(), 1);
  EXPECT_EQ(good->frames().size(), 1u);
  EXPECT_FALSE(state.next_command());

  state.ws_remove(good.get());
  std::string id = state.enqueue_command("b", json::object());
  EXPECT_EQ(failing->attempts(), 1);  // dropped from the set after its failure
  auto queued = state.next_command();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->id, id);
}

TEST(BridgeState, SendStalledPastTheAckTimeoutIsQueuedOnlyOnce) {
  TestClock clock;
  BridgeState state(manual_options(clock));
  // The send hangs longer than the acknowledgement time-out, then fails: the reaper
  // has moved the command to the poll queue meanwhile.
  state.ws_add(std::make_shared<FakeClient>(/*fail=*/true, [&] {
    clock.advance(0.8);
    state.reap();
  }));
  testing::internal::CaptureStdout();
  std::string id = state.enqueue_command("import-results", json::object());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" unacked after 0.3s, moving to HTTP queue"), std::string::npos) << out;
  auto polled = state.next_command();
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->id, id);
  EXPECT_FALSE(state.next_command());
}

TEST(BridgeState, ResultsWakeWaitersAndLaterOnesReplaceEarlierOnes) {
  BridgeState state;
  std::string id = state.enqueue_command("list-layers", json::object());
  EXPECT_FALSE(state.command_result(id));
  // A waiter that missed the result would sit out the whole day.
  std::thread plugin([&] { state.finish_command(id, {{"layers", json::array()}}); });
  auto result = state.wait_for_result(id, 86400.0);
  plugin.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, json({{"layers", json::array()}}));

  state.finish_command(id, {{"ok", false}});
  EXPECT_EQ(*state.command_result(id), json({{"ok", false}}));
  EXPECT_EQ(*state.wait_for_result(id, 0.0), json({{"ok", false}}));

  state.finish_command("f00", {{"ok", true}});  // unknown: dropped
  EXPECT_FALSE(state.command_result("f00"));
  EXPECT_FALSE(state.wait_for_result("f00", 5.0));  // returns at once
}

TEST(BridgeState, WaitGivesUpAfterItsTimeout) {
  BridgeState state;
  std::string id = state.enqueue_command("x", json::object());
  const double start = app::monotonic_seconds();
  EXPECT_FALSE(state.wait_for_result(id, 0.2));
  EXPECT_GE(app::monotonic_seconds() - start, 0.19);
}

TEST(BridgeState, SilenceCountsFromTheFirstAcknowledgement) {
  TestClock clock;
  BridgeStateOptions o;
  o.clock = &clock;
  BridgeState state(o);
  std::string id = state.enqueue_command("close-document", json::object());
  EXPECT_EQ(state.command_silence_seconds(id), 0.0);
  state.ack_command(id);
  clock.advance(12.0);
  state.ack_command(id);  // a second ack keeps the first time
  EXPECT_EQ(state.command_silence_seconds(id), 12.0);
  EXPECT_EQ(state.command_silence_seconds("unknown"), 0.0);
}

TEST(BridgeState, RegistrationIsConnectedForThirtySeconds) {
  TestClock clock;
  BridgeStateOptions o;
  o.clock = &clock;
  BridgeState state(o);
  EXPECT_FALSE(state.photoshop_connected());
  EXPECT_EQ(state.snapshot().photoshop_json(), json::object());

  state.register_photoshop({{"device_id", "  dev-1 "}, {"plugin_version", "0.9.2\n"}});
  BridgeSnapshot s = state.snapshot();
  ASSERT_TRUE(s.photoshop);
  EXPECT_EQ(s.photoshop->device_id, "dev-1");
  EXPECT_EQ(s.photoshop->plugin_version, "0.9.2");
  EXPECT_TRUE(s.photoshop_connected);

  // The clock at the registration's own millisecond, so the window edge is exact.
  const double registered_at = s.photoshop->last_seen / 1000.0;
  TestClock fixed;
  fixed.now = registered_at;
  BridgeStateOptions edge_options;
  edge_options.clock = &fixed;
  BridgeState edge(edge_options);
  edge.register_photoshop(json::object());
  fixed.now = registered_at + 29.9;
  EXPECT_TRUE(edge.photoshop_connected());
  fixed.now = registered_at + 30.0;
  EXPECT_FALSE(edge.photoshop_connected());
  EXPECT_EQ(edge.snapshot().photoshop->device_id, "");
}

TEST(BridgeState, OpenAndFocusTimesStrictlyIncrease) {
  TestClock still;
  still.now = 1700000000.0;
  BridgeStateOptions o;
  o.clock = &still;
  BridgeState state(o);
  EXPECT_EQ(state.snapshot().workflow, "gpt-image");
  EXPECT_EQ(state.set_workflow("outpaint"), "outpaint");
  EXPECT_EQ(state.snapshot().open_requested_at, 1700000000000);
  EXPECT_EQ(state.set_workflow("foo"), "gpt-image");
  BridgeSnapshot s = state.snapshot();
  EXPECT_EQ(s.workflow, "gpt-image");
  EXPECT_EQ(s.open_requested_at, 1700000000001);
  state.request_focus();
  state.request_focus();
  EXPECT_EQ(state.snapshot().focus_requested_at, 1700000000001);
}

TEST(BridgeState, FinishedRecordsAreDroppedAfterTheirRetention) {
  TestClock clock;
  BridgeStateOptions o = manual_options(clock);
  o.record_retention_seconds = 0.2;
  BridgeState state(o);
  std::string done =
      state.enqueue_command("import-results", {{"file_paths", {"a.png", "shared.png"}}});
  std::string open = state.enqueue_command("import-results", {{"file_path", "shared.png"}});
  state.finish_command(done, {{"ok", true}});
  clock.advance(0.15);
  state.reap();
  EXPECT_EQ(state.record_count(), 2u);  // within its retention
  clock.advance(0.1);
  state.reap();
  EXPECT_EQ(state.record_count(), 1u);
  EXPECT_FALSE(state.command_result(done));
  EXPECT_FALSE(state.file_is_allowed("a.png"));
  EXPECT_TRUE(state.file_is_allowed("shared.png"));  // the unfinished command still needs it
  EXPECT_FALSE(state.command_result(open));
  // The retired command, answered without being polled, left the poll queue with it.
  EXPECT_EQ(state.queued_count(), 1u);
  EXPECT_EQ(state.next_command()->id, open);
}

TEST(BridgeState, UnansweredRecordsAreCappedOldestFirst) {
  testsupport::StepClock clock;  // the waiter waits on it, so the test sees it waiting
  BridgeStateOptions o;
  o.max_unanswered_records = 3;
  o.clock = &clock;
  o.reaper_interval_seconds = 0;
  BridgeState state(o);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(
        state.enqueue_command("import-results", {{"file_path", "f" + std::to_string(i) + ".png"}}));
  state.finish_command(ids[1], {{"ok", true}});  // an answered record does not count
  std::thread waiter_thread;
  std::optional<json> dropped_result;
  waiter_thread = std::thread([&] { dropped_result = state.wait_for_result(ids[0], 5.0); });
  EXPECT_TRUE(clock.wait_for_sleeps(1));
  ids.push_back(state.enqueue_command("import-results", {{"file_path", "f3.png"}}));
  ids.push_back(state.enqueue_command("import-results", {{"file_path", "f4.png"}}));
  clock.advance(0.0625);  // the waiter looks again: its command has a result now
  waiter_thread.join();

  // The oldest unanswered one went: its waiter got a failure at once, its file and its
  // place in the poll queue are gone; the answered one and the newest three stay.
  ASSERT_TRUE(dropped_result);
  EXPECT_EQ((*dropped_result)["ok"], false);
  EXPECT_EQ((*dropped_result)["error"],
            "等待 Photoshop 处理的命令过多，这条命令已被丢弃，请确认插件面板已打开后重试");
  EXPECT_FALSE(state.command_result(ids[0]));
  EXPECT_FALSE(state.file_is_allowed("f0.png"));
  EXPECT_TRUE(state.file_is_allowed("f2.png") && state.file_is_allowed("f4.png"));
  EXPECT_EQ(state.record_count(), 4u);
  EXPECT_EQ(state.queued_count(), 4u);  // the answered one was never polled
  // It has run (it has a result), so the poll passes over it.
  EXPECT_EQ(state.next_command()->id, ids[2]);
  EXPECT_EQ(state.next_command()->id, ids[3]);
}

TEST(BridgeState, UnansweredBytesAreCappedButOneLargeCommandStillQueues) {
  BridgeStateOptions o;
  o.max_unanswered_bytes = 4000;
  BridgeState state(o);
  const std::string kilo(1000, 'x');
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(state.enqueue_command("t", {{"text", kilo}}));
  EXPECT_EQ(state.record_count(), 3u);  // 3 x ~1 KB fit under 4000 bytes, a 4th does not
  EXPECT_EQ(state.next_command()->id, ids[2]);
  const std::string big = state.enqueue_command("t", {{"text", std::string(9000, 'y')}});
  EXPECT_EQ(state.record_count(), 1u);
  EXPECT_EQ(state.next_command()->id, big);
}

TEST(BridgeState, ManyThreadsQueueAndFinishWithoutLosingResults) {
  BridgeState state;
  auto client = std::make_shared<FakeClient>();
  state.ws_add(client);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string id = state.enqueue_command("n", {{"n", t * 100 + i}});
        state.ack_command(id);
        state.finish_command(id, {{"n", t * 100 + i}});
        auto r = state.wait_for_result(id, 1.0);
        if (r && (*r)["n"] == t * 100 + i) ++ok;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 400);
  EXPECT_EQ(client->frames().size(), 400u);
}

}  // namespace
}  // namespace app::bridge
