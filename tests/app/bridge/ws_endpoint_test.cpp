// The WebSocket endpoint byte for byte, through raw sockets.
#include "app/bridge/ws_endpoint.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/bridge/bridge_server.h"
#include "app/common/clock.h"
#include "app/common/error.h"
#include "bridge_fixture.h"
#include "support/process.h"
#include "ws_test_client.h"

namespace app::bridge {
namespace {

using bridgetest::RawSocket;
using nlohmann::json;

class WsEndpointTest : public testing::Test {
 protected:
  void SetUp() override {
    // No reaper thread and no grace: each reap() the test runs moves every push that is
    // still unacknowledged to the poll queue.
    BridgeServerOptions o;
    o.state.ack_timeout_seconds = 0;
    o.state.reaper_interval_seconds = 0;
    bridge = bridgetest::start_test_bridge(o);
  }
  // A client past the handshake.
  std::unique_ptr<RawSocket> open_client() {
    auto s = std::make_unique<RawSocket>(bridge->ws_port());
    EXPECT_NE(s->handshake().find("101 Switching Protocols"), std::string::npos);
    return s;
  }
  json read_json(RawSocket& s) {
    auto f = s.read_frame();
    if (!f) return json();
    EXPECT_EQ(f->opcode, 1);
    return json::parse(f->payload);
  }

  std::unique_ptr<BridgeServer> bridge;
};

TEST_F(WsEndpointTest, HandshakeAnswersTheRfcAcceptValueExactly) {
  RawSocket s(bridge->ws_port());
  EXPECT_EQ(s.handshake(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST_F(WsEndpointTest, BadHandshakesAreClosedWithoutAnAnswer) {
  testing::internal::CaptureStdout();
  {
    RawSocket big(bridge->ws_port());
    big.send_bytes("GET / HTTP/1.1\r\n" + std::string(17000, 'a'));
    EXPECT_TRUE(big.closed_within(5000));
  }
  {
    RawSocket no_key(bridge->ws_port());
    no_key.send_bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(no_key.closed_within(5000));
  }
  {
    RawSocket foreign(bridge->ws_port());
    EXPECT_EQ(foreign.handshake(bridgetest::kSampleKey, "Origin: http://evil.example\r\n"), "");
  }
  {
    RawSocket blank(bridge->ws_port());  // refused by the local API as well
    EXPECT_EQ(blank.handshake(bridgetest::kSampleKey, "Origin:\r\n"), "");
  }
  {
    RawSocket empty(bridge->ws_port());
    ::shutdown(empty.fd(), SHUT_WR);
    EXPECT_TRUE(empty.closed_within(5000));
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(": handshake too large"), std::string::npos) << out;
  EXPECT_NE(out.find(": missing Sec-WebSocket-Key"), std::string::npos) << out;
  EXPECT_NE(out.find(": origin not allowed: http://evil.example"), std::string::npos) << out;
  EXPECT_NE(out.find(": origin not allowed: \n"), std::string::npos) << out;
  EXPECT_NE(out.find(": empty handshake"), std::string::npos) << out;
  EXPECT_NE(out.find("[bridge-ws] Handshake failed from 127.0.0.1:"), std::string::npos) << out;
  EXPECT_EQ(out.find("Client connected"), std::string::npos) << out;

  RawSocket allowed(bridge->ws_port());
  EXPECT_NE(
      allowed.handshake(bridgetest::kSampleKey, "Origin: http://front.example\r\n").find(" 101 "),
      std::string::npos);
}

TEST_F(WsEndpointTest, PushedCommandsUseTheLengthFormTheirSizeNeeds) {
  auto s = open_client();
  auto ping = [&] {
    s->send_text(R"({"type":"ping"})");
    return read_json(*s);
  };
  ASSERT_EQ(ping(), json({{"type", "pong"}}));  // the client is in the set now

  for (size_t pad : {150u, 70000u}) {
    std::string id =
        bridge->state().enqueue_command("import-results", {{"pad", std::string(pad, 'p')}});
    std::string head = s->read_exact(2);
    ASSERT_EQ(head.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(head[0]), 0x81);
    std::string len_bytes = s->read_exact(pad < 65000 ? 2 : 8);
    EXPECT_EQ(static_cast<unsigned char>(head[1]), pad < 65000 ? 126 : 127);
    uint64_t length = 0;
    for (unsigned char c : len_bytes) length = (length << 8) | c;
    std::string body = s->read_exact(length);
    ASSERT_EQ(body.size(), length);
    json msg = json::parse(body);
    EXPECT_EQ(msg["type"], "command");
    EXPECT_EQ(msg["command"]["id"], id);
    EXPECT_EQ(msg["command"]["payload"]["pad"].get<std::string>().size(), pad);
  }
}

TEST_F(WsEndpointTest, ControlFrames) {
  auto s = open_client();
  s->send_frame(0x9, "abc");
  auto pong = s->read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "abc");

  s->send_frame(0xA, "");           // pong: ignored
  s->send_frame(0x2, "binary");     // binary: ignored
  s->send_frame(0x0, "continued");  // continuation: ignored
  s->send_frame(0x8, std::string("\x03\xe8", 2));
  std::string close = s->read_exact(4);
  EXPECT_EQ(close, std::string("\x88\x02\x03\xe8", 4));
  EXPECT_TRUE(s->closed_within(5000));
}

TEST_F(WsEndpointTest, UnmaskedFramesAreAccepted) {
  auto s = open_client();
  s->send_frame(0x1, R"({"type":"ping"})", /*masked=*/false);
  EXPECT_EQ(read_json(*s), json({{"type", "pong"}}));
}

TEST_F(WsEndpointTest, MessageTypesAndTheirReplies) {
  auto s = open_client();
  s->send_text("this is not json");
  s->send_text("\xff\xfe{}");
  s->send_text(R"({"type":"register","payload":{"device_id":"d1","plugin_version":"0.9.2"}})");
  EXPECT_EQ(read_json(*s), json({{"type", "registered"}, {"ok", true}}));  // nothing before it
  BridgeSnapshot snap = bridge->state().snapshot();
  ASSERT_TRUE(snap.photoshop);
  EXPECT_EQ(snap.photoshop->device_id, "d1");
  EXPECT_EQ(snap.photoshop->plugin_version, "0.9.2");
  EXPECT_TRUE(snap.photoshop_connected);

  s->send_text(R"({"type":"register"})");
  EXPECT_EQ(read_json(*s), json({{"type", "registered"}, {"ok", true}}));
  EXPECT_EQ(bridge->state().snapshot().photoshop->device_id, "");

  s->send_text(R"({"type":"open","workflow":"outpaint"})");
  EXPECT_EQ(read_json(*s), json({{"type", "open-ack"}, {"ok", true}, {"workflow", "outpaint"}}));
  s->send_text(R"({"type":"open"})");
  EXPECT_EQ(read_json(*s), json({{"type", "open-ack"}, {"ok", true}, {"workflow", "gpt-image"}}));
  s->send_text(R"({"type":"open","workflow":"nope"})");
  EXPECT_EQ(read_json(*s), json({{"type", "open-ack"}, {"ok", true}, {"workflow", "gpt-image"}}));

  const int64_t focus_before = bridge->state().snapshot().focus_requested_at;
  s->send_text(R"({"type":"focus"})");
  s->send_text(R"({"type":"dance"})");
  EXPECT_EQ(read_json(*s), json({{"type", "error"}, {"error", "unknown message type: dance"}}));
  EXPECT_GT(bridge->state().snapshot().focus_requested_at, focus_before);
  s->send_text(R"({"id":"x"})");
  EXPECT_EQ(read_json(*s), json({{"type", "error"}, {"error", "unknown message type: "}}));
}

TEST_F(WsEndpointTest, AckAndResultFinishAPushedCommand) {
  auto s = open_client();
  s->send_text(R"({"type":"ping"})");
  ASSERT_EQ(read_json(*s)["type"], "pong");

  std::string acked = bridge->state().enqueue_command("open-psd", {{"file_path", "/x.psd"}});
  EXPECT_EQ(read_json(*s)["command"]["id"], acked);
  s->send_text(json({{"type", "command-ack"}, {"id", acked}}).dump());
  std::string answered = bridge->state().enqueue_command("close-document", json::object());
  EXPECT_EQ(read_json(*s)["command"]["id"], answered);
  s->send_text(
      json({{"type", "command-result"}, {"id", answered}, {"result", {{"ok", true}}}}).dump());
  auto result = bridge->state().wait_for_result(answered, 5.0);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, json({{"ok", true}}));
  EXPECT_GE(bridge->state().command_silence_seconds(answered), 0.0);

  // Past the acknowledgement time-out neither command went to the poll queue.
  bridge->state().reap();
  EXPECT_FALSE(bridge->state().next_command());

  std::string empty_result = bridge->state().enqueue_command("x", json::object());
  EXPECT_EQ(read_json(*s)["command"]["id"], empty_result);
  s->send_text(json({{"type", "command-result"}, {"id", empty_result}}).dump());
  EXPECT_EQ(*bridge->state().wait_for_result(empty_result, 5.0), json::object());
}

TEST_F(WsEndpointTest, NonObjectJsonEndsTheConnection) {
  testing::internal::CaptureStdout();
  auto s = open_client();
  s->send_text("[1,2]");
  EXPECT_TRUE(s->closed_within(5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[bridge-ws] Client connected: 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("[bridge-ws] Error handling 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("[bridge-ws] Client disconnected: 127.0.0.1:"), std::string::npos) << out;
}

TEST_F(WsEndpointTest, OversizeFrameIsRefusedWith1009) {
  auto s = open_client();
  // Declares 1 TiB; the endpoint must not try to read or allocate it.
  s->send_bytes(std::string("\x81\xff\x00\x00\x01\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14));
  EXPECT_EQ(s->read_exact(4), std::string("\x88\x02\x03\xf1", 4));
  EXPECT_TRUE(s->closed_within(5000));
}

TEST_F(WsEndpointTest, ClosedClientMakesTheCommandFallBackToThePoll) {
  {
    auto s = open_client();
    s->send_text(R"({"type":"ping"})");
    ASSERT_EQ(read_json(*s)["type"], "pong");
  }
  // The client is gone: its thread has dropped it from the set, or the push fails, or it
  // goes into a dead socket and is never acknowledged.
  std::string id = bridge->state().enqueue_command("x", json::object());
  bridge->state().reap();
  std::optional<Command> polled = bridge->state().next_command();
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->id, id);
}

// A bridge whose frames must go out within `send_timeout_seconds`, and a client that
// is in its push set.
struct PushTarget {
  std::unique_ptr<BridgeServer> bridge;
  std::unique_ptr<RawSocket> client;
};
PushTarget push_target(double send_timeout_seconds) {
  BridgeServerOptions o;
  o.ws_send_timeout_seconds = send_timeout_seconds;
  PushTarget t{bridgetest::start_test_bridge(o), nullptr};
  t.client = std::make_unique<RawSocket>(t.bridge->ws_port());
  EXPECT_NE(t.client->handshake().find(" 101 "), std::string::npos);
  t.client->send_text(R"({"type":"ping"})");
  EXPECT_TRUE(t.client->read_frame());  // the answer comes once the client is in the set
  return t;
}

TEST(WsEndpointSend, StalledSendClosesTheConnectionAndTheCommandFallsBack) {
  auto [bridge, client] = push_target(0.3);
  RawSocket& s = *client;

  // The client stops reading: a frame larger than both socket buffers stalls and
  // its send fails part-way. Nothing may follow the cut frame on that stream, so
  // the endpoint ends the connection at once (not at the next idle ping). The
  // receive buffer of a socket nobody reads stays small; the send buffer is at most
  // a few MiB.
  std::string id =
      bridge->state().enqueue_command("import-results", {{"pad", std::string(16 << 20, 'p')}});
  auto polled = bridge->state().next_command();
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->id, id);
  EXPECT_TRUE(s.closed_within(5000));
  EXPECT_EQ(bridge->state().enqueue_command("x", json::object()).size(), 32u);
  EXPECT_TRUE(bridge->state().next_command());  // no client left to push to
}

TEST(WsEndpointSend, OneDeadlineForTheWholeFrameEvenWhenThePeerTrickles) {
  auto [bridge, client] = push_target(0.6);
  RawSocket& s = *client;

  // The peer takes a few KiB now and then, so every send() call makes some progress: a
  // limit per call would never fire, and a 16 MiB frame would take minutes.
  int small = 4096;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    char buf[4096];
    while (!done) {
      if (::recv(s.fd(), buf, sizeof buf, MSG_DONTWAIT) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const double start = monotonic_seconds();
  std::string id =
      bridge->state().enqueue_command("import-results", {{"pad", std::string(16 << 20, 'p')}});
  const double took = monotonic_seconds() - start;
  done = true;
  trickle.join();
  // A deadline per send() call would let the frame take minutes (about 80 s at this
  // trickle). Sanitized builds make the 16 MiB command's encoding several times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr double kNotMinutes = 60.0;
#else
  constexpr double kNotMinutes = 10.0;
#endif
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, kNotMinutes);
  auto polled = bridge->state().next_command();  // the command fell back to the poll
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->id, id);
}

TEST(WsEndpointIdle, SilentClientGetsAPing) {
  BridgeServerOptions o;
  o.ws_idle_ping_seconds = 0.3;
  auto bridge = bridgetest::start_test_bridge(o);
  RawSocket s(bridge->ws_port());
  ASSERT_NE(s.handshake().find(" 101 "), std::string::npos);
  EXPECT_EQ(s.read_exact(2, 3000), std::string("\x89\x00", 2));
  EXPECT_EQ(s.read_exact(2, 3000), std::string("\x89\x00", 2));  // and again
}

TEST(WsEndpointClients, PastTheCapConnectionsAreClosedAtOnceAndPlacesComeBack) {
  BridgeServerOptions o;
  o.ws_max_clients = 2;
  auto bridge = bridgetest::start_test_bridge(o);
  testing::internal::CaptureStdout();
  // One open client and one that never sends its handshake take both places.
  auto open = std::make_unique<RawSocket>(bridge->ws_port());
  ASSERT_NE(open->handshake().find(" 101 "), std::string::npos);
  RawSocket silent(bridge->ws_port());
  // The next ones are closed without an answer and without waiting for the handshake's
  // 30 s; one accept thread takes connections in order, so the silent one came first.
  for (int i = 0; i < 3; ++i) {
    RawSocket refused(bridge->ws_port());
    EXPECT_EQ(refused.handshake(), "");
  }
  // The open client leaves with a close frame; its place is free once its socket closed.
  ASSERT_TRUE(open->send_frame(0x8, std::string("\x03\xe8", 2)));
  EXPECT_TRUE(open->closed_within(5000));
  open.reset();
  RawSocket again(bridge->ws_port());
  EXPECT_NE(again.handshake().find(" 101 "), std::string::npos);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[bridge-ws] WARN clients_full 2 connections open, refusing new ones\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[bridge-ws] clients_resumed\n"), std::string::npos) << out;
}

TEST(WsEndpointPorts, TakenWebSocketPortFailsStartButHttpKeepsServing) {
  const testsupport::HeldPort blocker;
  const int taken = blocker.port();

  BridgeServerOptions o;
  o.port = 0;
  o.ws_port = static_cast<uint16_t>(taken);
  BridgeServer bridge(o);
  testing::internal::CaptureStdout();
  try {
    bridge.start();
    ADD_FAILURE() << "start() succeeded on a taken port";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "WebSocket 桥接端口 " + std::to_string(taken) + " 绑定失败");
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[bridge-ws] Cannot bind 127.0.0.1:" + std::to_string(taken) + ": "),
            std::string::npos)
      << out;
  EXPECT_EQ(bridge.ws_port(), 0);
  RawSocket http(bridge.port());
  http.send_bytes("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(http.read_until("}").find("200 OK"), std::string::npos);

  // The HTTP port itself taken: creation fails at once.
  o.port = static_cast<uint16_t>(taken);
  EXPECT_THROW(BridgeServer{o}, std::system_error);
}

}  // namespace
}  // namespace app::bridge
