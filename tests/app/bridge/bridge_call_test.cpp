#include "app/bridge/bridge_call.h"
#include "app/bridge/contract.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/common/clock.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "bridge_fixture.h"
#include "support/error_text.h"
#include "support/process.h"
#include "support/step_clock.h"

namespace app::bridge {
namespace {

using nlohmann::json;

// Plays the plug-in on the state directly: polls, optionally acknowledges, answers.
class PollingPlugin {
 public:
  PollingPlugin(BridgeState& state, std::function<std::optional<json>(const Command&)> answer,
                bool ack = false)
      : thread_([this, &state, answer, ack] {
          while (!stop_) {
            if (auto c = state.next_command()) {
              seen_.push_back(*c);
              if (ack) state.ack_command(c->id);
              if (auto r = answer(*c)) state.finish_command(c->id, *r);
            } else {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
          }
        }) {}
  ~PollingPlugin() { stop_and_take(); }
  // Stops the plug-in and returns every command it took.
  std::vector<Command> stop_and_take() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  std::vector<Command> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct VersionSource {
  explicit VersionSource(std::string v) {
    set_bundled_plugin_version_source([v] { return v; });
  }
  ~VersionSource() { set_bundled_plugin_version_source(nullptr); }
};

constexpr auto error_text = &testsupport::thrown_user_text;

TEST(BridgeCall, WaitTimesPerCommandType) {
  struct Case {
    const char* type;
    int wait;
  } cases[] = {{"import-layer-stack", 120},
               {"open-psd", 120},
               {"replace-smart-object", 120},
               {"save-psd-as", 180},
               {"close-document", 15},
               {"export-active-layer", 60},
               {"export-document-canvas", 60},
               {"import-results", 60},
               {"list-layers", 30},
               {"", 30}};
  for (const auto& c : cases) EXPECT_EQ(command_wait_seconds(c.type), c.wait) << c.type;
}

TEST(BridgeCall, ReturnsTheResultOrThePluginsFailure) {
  BridgeState state;
  PollingPlugin plugin(state, [](const Command& c) -> std::optional<json> {
    if (c.type == "open-psd") return json{{"ok", true}, {"document_id", 7}};
    if (c.type == "fail-with-text")
      return json{{"ok", false}, {"error", "文档已关闭"}, {"details", {{"stage", "open"}}}};
    return json{{"ok", false}};
  });
  EXPECT_EQ(bridge_call(&state, "open-psd", {{"file_path", "/t.psd"}}),
            json({{"ok", true}, {"document_id", 7}}));
  try {
    bridge_call(&state, "fail-with-text", json::object());
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.user_text(), "文档已关闭");
    EXPECT_EQ(e.code(), ErrorCode::kUpstream);
    EXPECT_EQ(e.extra()["details"], json({{"stage", "open"}}));
  }
  EXPECT_EQ(error_text([&] { bridge_call(&state, "bare-failure", json::object()); }),
            "Photoshop 插件执行失败");

  CommandRun run = run_bridge_command(&state, "bare-failure", json::object(), 5);
  EXPECT_EQ(run.outcome, CommandOutcome::kFailed);
  EXPECT_TRUE(result_details(run.result).is_null());
}

TEST(BridgeCall, NoBridgeAndTimeOuts) {
  EXPECT_EQ(error_text([] { bridge_call(nullptr, "open-psd", json::object()); }), "Bridge 未连接");
  bridgetest::TestClock clock;  // each sleep of the wait moves it on at once
  BridgeStateOptions o;
  o.clock = &clock;
  BridgeState state(o);
  const double start = clock.monotonic();
  EXPECT_EQ(error_text([&] { bridge_call(&state, "list-layers", json::object(), 1); }),
            "Photoshop 连接等待超时（1s），请确认插件面板已打开");
  EXPECT_GE(clock.monotonic() - start, 1.0);
  auto left = state.next_command();  // the command stays queued for a later poll
  ASSERT_TRUE(left);
  EXPECT_EQ(left->type, "list-layers");
}

TEST(BridgeCall, AcknowledgedButSilentIsASilentFailure) {
  testsupport::StepClock clock;
  BridgeStateOptions o;
  o.clock = &clock;
  BridgeState state(o);
  // The plug-in takes the command and acknowledges it, then says nothing until the wait
  // (20 s here) is over.
  auto acknowledge_and_wait_out = [&](size_t sleeps_before) {
    ASSERT_TRUE(clock.wait_for_sleeps(sleeps_before + 1));
    auto c = state.next_command();
    ASSERT_TRUE(c);
    state.ack_command(c->id);
    clock.advance(20);
  };
  CommandRun run;
  std::thread call([&] { run = run_bridge_command(&state, "close-document", json::object(), 20); });
  acknowledge_and_wait_out(0);
  call.join();
  EXPECT_EQ(run.outcome, CommandOutcome::kSilentNoop);
  EXPECT_GE(run.silence_seconds, SILENCE_THRESHOLD_SECONDS);
  std::string text;
  const size_t sleeps = clock.sleeps();
  call = std::thread([&] {
    text = error_text([&] { bridge_call(&state, "close-document", json::object(), 20); });
  });
  acknowledge_and_wait_out(sleeps);
  call.join();
  EXPECT_EQ(text, "插件收到了命令但没有返回结果（静默失败），请重启 Photoshop 插件面板");
}

TEST(BridgeCall, VersionMismatchQueuesNothing) {
  BridgeState state;
  VersionSource shipped("0.9.2");
  // No registration yet: no version test (the command just times out).
  EXPECT_EQ(run_bridge_command(&state, "x", json::object(), 0.05).outcome,
            CommandOutcome::kTimeout);
  ASSERT_TRUE(state.next_command());

  state.register_photoshop({{"plugin_version", "0.9.1"}});
  CommandRun run = run_bridge_command(&state, "x", json::object(), 5);
  EXPECT_EQ(run.outcome, CommandOutcome::kVersionMismatch);
  EXPECT_TRUE(run.id.empty());
  EXPECT_EQ(error_text([&] { bridge_call(&state, "x", json::object()); }),
            "PS 里的插件是 0.9.1，工作台自带 0.9.2。请重启 Photoshop 让插件自动更新后重试");
  EXPECT_FALSE(state.next_command());

  state.register_photoshop({{"plugin_version", "0.9.2"}});
  EXPECT_EQ(run_bridge_command(&state, "x", json::object(), 0.05).outcome,
            CommandOutcome::kTimeout);
}

TEST(BridgeCall, UnreadableShippedVersionCountsAsEmpty) {
  BridgeState state;
  set_bundled_plugin_version_source(
      []() -> std::string { throw std::runtime_error("no manifest"); });
  state.register_photoshop({{"plugin_version", "0.9.1"}});
  EXPECT_EQ(run_bridge_command(&state, "x", json::object(), 0.05).outcome,
            CommandOutcome::kTimeout);
  set_bundled_plugin_version_source(nullptr);
  EXPECT_EQ(bundled_plugin_version(), "");
}

TEST(BridgeSavePsd, CopiesThePluginsFileToTheTarget) {
  testsupport::TempDir dir;
  const std::string plugin_file = dir.path() + "/plugin-data/out.psd";
  atomic_write_text(plugin_file, "8BPS-new");
  const std::string target = dir.path() + "/batch/row 1/result.psd";
  atomic_write_text(target, "old");

  BridgeState state;
  PollingPlugin plugin(state, [&](const Command& c) -> std::optional<json> {
    if (c.payload["document_id"] == 3)
      return json{{"ok", true}, {"plugin_path", " " + plugin_file + " "}, {"format", "psd"}};
    if (c.payload["document_id"] == 4) return json{{"ok", true}};
    return json{{"ok", true}, {"plugin_path", dir.path() + "/nowhere.psd"}};
  });
  EXPECT_EQ(bridge_save_psd(&state, target, 3),
            json({{"ok", true}, {"file_path", target}, {"format", "psd"}}));
  EXPECT_EQ(read_file_bytes(target), "8BPS-new");

  EXPECT_EQ(error_text([&] { bridge_save_psd(&state, target, 4); }), "插件没有返回保存文件的路径");
  EXPECT_EQ(error_text([&] { bridge_save_psd(&state, target, 5); }),
            "插件保存的文件不存在：" + dir.path() + "/nowhere.psd");
  std::vector<Command> sent = plugin.stop_and_take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].type, "save-psd-as");
  EXPECT_EQ(sent[0].payload, json({{"document_id", 3}, {"file_path", target}}));
}

}  // namespace
}  // namespace app::bridge
