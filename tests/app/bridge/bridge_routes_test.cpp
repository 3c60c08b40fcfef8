// The local API's bridge routes in-process, for what the process cannot show: the
// version test (the shipped plug-in version is set here), and the waits of the command
// route on a clock the test moves (5 s to the poll queue, 15 s to a time-out).
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/bridge/bridge_call.h"
#include "app/bridge/bridge_server.h"
#include "server/api_frame.h"
#include "server/server_context.h"
#include "support/step_clock.h"
#include "ws_test_client.h"

namespace {

using nlohmann::json;

class BridgeRoutes : public testing::Test {
 protected:
  void SetUp() override {
    app::bridge::BridgeServerOptions o;
    o.port = 0;
    o.ws_port = 0;
    ctx.allowed_origin = "http://front.example";
    ctx.bridge = std::make_unique<app::bridge::BridgeServer>(o);
    ctx.bridge->start();
  }
  void TearDown() override { app::bridge::set_bundled_plugin_version_source(nullptr); }

  // Plays the plug-in once: polls for the next command and answers it with its payload.
  std::thread answer_next_command() {
    return std::thread([this] {
      for (int i = 0; i < 400; ++i) {
        if (auto c = ctx.bridge->state().next_command()) {
          ctx.bridge->state().finish_command(c->id, {{"ok", true}, {"echo", c->payload}});
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  app::http::Response post_command(const json& body) {
    app::http::Request r;
    r.method = "POST";
    r.target = "/api/bridge/command";
    r.request_line = "POST /api/bridge/command HTTP/1.1";
    r.headers = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
    r.body = body.dump();
    return server::handle_api_request(ctx, r);
  }

  json get_status() {
    app::http::Request r;
    r.method = "GET";
    r.target = "/api/bridge/status";
    r.request_line = "GET /api/bridge/status HTTP/1.1";
    r.headers = {{"Host", "127.0.0.1"}};
    auto answer = server::handle_api_request(ctx, r);
    EXPECT_EQ(answer.status, 200);
    return json::parse(answer.body);
  }

  server::ServerContext ctx;
};

TEST_F(BridgeRoutes, StatusReportsTheSnapshotAndTheBoundPorts) {
  const json before = get_status();
  EXPECT_EQ(before, json({{"connected", false},
                          {"photoshop_connected", false},
                          {"workflow", "gpt-image"},
                          {"open_requested_at", 0},
                          {"focus_requested_at", 0},
                          {"photoshop", json::object()},
                          {"bridge_port", ctx.bridge->port()},
                          {"ws_port", ctx.bridge->ws_port()},
                          {"bridge_ready", true},
                          {"bridge_error", ""}}));
  EXPECT_NE(before["bridge_port"], 0);
  EXPECT_NE(before["ws_port"], 0);

  app::bridge::BridgeState& state = ctx.bridge->state();
  state.register_photoshop({{"device_id", "mac-2"}, {"plugin_version", "0.9.2"}});
  state.set_workflow("inpaint");
  state.request_focus();
  const app::bridge::BridgeSnapshot snap = state.snapshot();
  const json after = get_status();
  EXPECT_EQ(after["connected"], true);
  EXPECT_EQ(after["photoshop_connected"], true);
  EXPECT_EQ(after["workflow"], "inpaint");
  EXPECT_EQ(after["open_requested_at"], snap.open_requested_at);
  EXPECT_EQ(after["focus_requested_at"], snap.focus_requested_at);
  EXPECT_EQ(after["photoshop"], json({{"device_id", "mac-2"},
                                      {"plugin_version", "0.9.2"},
                                      {"last_seen", snap.photoshop->last_seen}}));
}

TEST_F(BridgeRoutes, VersionMismatchIs409AndQueuesNothing) {
  app::bridge::set_bundled_plugin_version_source([] { return "0.9.2"; });
  ctx.bridge->state().register_photoshop({{"plugin_version", "0.9.1"}});
  testing::internal::CaptureStdout();
  auto r = post_command({{"type", "open-psd"}, {"payload", {{"file_path", "/t.psd"}}}});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body),
            json({{"error",
                   "PS 里的插件是 0.9.1，工作台自带 0.9.2。请重启 Photoshop 让插件自动更新后重试"},
                  {"plugin_version_mismatch", true}}));
  EXPECT_NE(out.find("[bridge] cmd=open-psd -> 409 version mismatch plugin=0.9.1 bundled=0.9.2\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(ctx.bridge->state().next_command());
  EXPECT_FALSE(ctx.bridge->state().file_is_allowed("/t.psd"));
}

TEST_F(BridgeRoutes, MatchingVersionPassesAndTheResultIsAnswered) {
  app::bridge::set_bundled_plugin_version_source([] { return "0.9.2"; });
  ctx.bridge->state().register_photoshop({{"plugin_version", " 0.9.2 "}});
  std::thread plugin = answer_next_command();
  auto r = post_command({{"type", "list-layers"}, {"payload", {{"document_id", 2}}}});
  plugin.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body),
            json({{"result", {{"ok", true}, {"echo", {{"document_id", 2}}}}}}));
}

TEST_F(BridgeRoutes, PayloadThatIsNotAnObjectIsSentAsAnEmptyOne) {
  std::thread plugin = answer_next_command();
  auto r = post_command({{"type", "list-layers"}, {"payload", json::array({1, 2})}});
  plugin.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["result"]["echo"], json::object());
}

// The command route on a clock that moves only when the test moves it; no reaper thread
// (the test runs each round). `during` plays the plug-in while the route waits.
class BridgeWaits : public testing::Test {
 protected:
  void SetUp() override {
    app::bridge::BridgeServerOptions o;
    o.port = 0;
    o.ws_port = 0;
    o.state.clock = &clock;
    o.state.reaper_interval_seconds = 0;
    ctx.allowed_origin = "http://front.example";
    ctx.bridge = std::make_unique<app::bridge::BridgeServer>(o);
    ctx.bridge->start();
  }

  app::bridge::BridgeState& state() { return ctx.bridge->state(); }

  // Posts `body` to the command route on its own thread and runs `during` once the route
  // waits; returns the answer, with the log lines in `log`.
  app::http::Response command(const json& body, const std::function<void()>& during) {
    testing::internal::CaptureStdout();
    app::http::Response answer;
    const size_t sleeps = clock.sleeps();
    std::thread route([&] {
      app::http::Request r;
      r.method = "POST";
      r.target = "/api/bridge/command";
      r.request_line = "POST /api/bridge/command HTTP/1.1";
      r.headers = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
      r.body = body.dump();
      answer = server::handle_api_request(ctx, r);
    });
    if (clock.wait_for_sleeps(sleeps + 1)) {
      during();
    } else {
      ADD_FAILURE() << "the route never waited";
    }
    if (HasFatalFailure()) clock.advance(1e9);  // `during` stopped short: end the wait
    route.join();
    log = testing::internal::GetCapturedStdout();
    return answer;
  }
  // Moves the clock on by `seconds` and checks that the route is still waiting after it.
  void advance_and_see_it_wait(double seconds) {
    const size_t sleeps = clock.sleeps();
    clock.advance(seconds);
    EXPECT_TRUE(clock.wait_for_sleeps(sleeps + 1)) << "the wait ended early";
  }
  bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }

  testsupport::StepClock clock;
  server::ServerContext ctx;
  std::string log;
};

// A push target that takes every command and never acknowledges it.
class SilentSocket : public app::bridge::PushClient {
 public:
  bool is_closed() const override { return false; }
  bool send_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    frames.emplace_back(text);
    return true;
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return frames;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> frames;
};

TEST_F(BridgeWaits, NoPluginTimesOutAfterFifteenSecondsWith504AndLeavesTheCommandQueued) {
  auto r = command({{"type", "close-document"}}, [&] {
    advance_and_see_it_wait(14.5);
    clock.advance(0.5);
  });
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(json::parse(r.body), json({{"error", "Photoshop 连接等待超时，请确认插件面板已打开"}}));
  // The wait was announced when it began, and its end is one line, not a trace.
  EXPECT_TRUE(logged("[bridge] wait_started cmd=close-document id=")) << log;
  EXPECT_TRUE(logged(" timeout=15s photoshop_connected=false")) << log;
  EXPECT_TRUE(logged(" -> 504 timeout after 15s")) << log;
  EXPECT_TRUE(
      logged("[api] WARN request_failed status=504 \"POST /api/bridge/command "
             "HTTP/1.1\" Photoshop 连接等待超时，请确认插件面板已打开"))
      << log;
  auto left = state().next_command();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->type, "close-document");
}

TEST_F(BridgeWaits, AcknowledgedCloseDocumentWithoutAnswerIsASilentNoopAfterFifteenSeconds) {
  auto r = command({{"type", "close-document"}, {"payload", {{"document_id", 1}}}}, [&] {
    auto c = state().next_command();
    ASSERT_TRUE(c);
    state().ack_command(c->id);
    advance_and_see_it_wait(14.5);
    clock.advance(0.5);
  });
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"error",
                                        "插件收到了命令但没有返回结果（静默失败）。请在 PS "
                                        "插件面板关掉再重新打开；仍不行请重启 Photoshop"},
                                       {"silent_noop", true}}));
  EXPECT_TRUE(logged(" -> 504 timeout after 15s")) << log;
  EXPECT_TRUE(logged(" silent-noop after ack for 15.")) << log;
}

TEST_F(BridgeWaits, UnacknowledgedPushReachesThePollAfterFiveSeconds) {
  auto socket = std::make_shared<SilentSocket>();
  state().ws_add(socket);
  auto r = command({{"type", "list-layers"}}, [&] {
    ASSERT_EQ(socket->taken().size(), 1u);
    advance_and_see_it_wait(4.5);
    state().reap();
    EXPECT_EQ(state().queued_count(), 0u);  // within the 5 s
    advance_and_see_it_wait(1.0);
    state().reap();
    auto c = state().next_command();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->type, "list-layers");
    state().finish_command(c->id, {{"ok", true}, {"received_via", "poll"}});
    clock.advance(0.5);  // the route sees the result at its next look
  });
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["result"]["received_via"], "poll");
  EXPECT_TRUE(logged(" unacked after 5.0s, moving to HTTP queue")) << log;
  EXPECT_TRUE(logged("[bridge-ws] Command ")) << log;
}

TEST_F(BridgeWaits, APushAnsweredLateOverTheSocketIsNotPolledAgain) {
  // A slow socket: the command moves to the poll queue unacknowledged, then its result
  // still arrives over the socket. A polling plug-in must not get it a second time.
  bridgetest::RawSocket ws(ctx.bridge->ws_port());
  ASSERT_NE(ws.handshake().find("101 Switching Protocols"), std::string::npos);
  std::string id;
  auto r = command({{"type", "save-psd-as"}}, [&] {
    std::optional<app::bridge::detail::Frame> frame = ws.read_frame();
    ASSERT_TRUE(frame);
    id = json::parse(frame->payload)["command"]["id"];
    advance_and_see_it_wait(5.5);
    state().reap();
    ASSERT_EQ(state().queued_count(), 1u);
    ws.send_text(json({{"type", "command-result"}, {"id", id}, {"result", {{"ok", true}}}}).dump());
    // Frames are handled in order: once the ping is answered, the result is in.
    ws.send_frame(0x9, "after-result");
    std::optional<app::bridge::detail::Frame> pong = ws.read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    clock.advance(0.5);
  });
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(logged("[bridge-ws] Command " + id.substr(0, 8) + " unacked after 5.0s")) << log;
  EXPECT_FALSE(state().next_command());
}

}  // namespace
