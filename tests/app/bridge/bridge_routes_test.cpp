// The local API's bridge routes in-process, for what the process cannot show: the
// version test (the shipped plug-in version is set here).
#include <gtest/gtest.h>

#include <thread>

#include "app/bridge/bridge_call.h"
#include "app/bridge/bridge_server.h"
#include "server/api_frame.h"
#include "server/server_context.h"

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

}  // namespace
