// The shipped plug-in transport (uxp-connector/transport.js, run by the simulator) against
// an in-process bridge, its WebSocket reached through a proxy the test can cut or make
// deliver every pushed command twice.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/bridge/bridge_call.h"
#include "app/common/clock.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "bridge_fixture.h"
#include "support/http_client.h"
#include "support/process.h"
#include "ws_test_client.h"

namespace {

using nlohmann::json;

// A loopback TCP proxy to `upstream`. cut() drops every connection and refuses new ones
// until resume(); with duplicate_commands every pushed command frame goes out twice.
class Proxy {
 public:
  explicit Proxy(int upstream) : upstream_(upstream), port_(testsupport::free_port()) {
    listen_now();
  }
  // The pumps use this object: it waits for them to end (cut() ends their reads).
  ~Proxy() {
    cut();
    if (accept_thread_.joinable()) accept_thread_.join();
    std::unique_lock lock(mutex_);
    pumps_done_.wait(lock, [&] { return pumps_ == 0; });
    for (int fd : open_) ::close(fd);
  }
  int port() const { return port_; }
  std::atomic<bool> duplicate_commands{false};
  // Bytes from the plug-in are dropped (a socket that dies without telling anyone).
  std::atomic<bool> swallow_from_client{false};

  void cut() {
    std::lock_guard lock(mutex_);
    if (listen_fd_ >= 0) {
      ::shutdown(listen_fd_, SHUT_RDWR);
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  void resume() {
    if (accept_thread_.joinable()) accept_thread_.join();
    listen_now();
  }

 private:
  void listen_now() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
      throw std::runtime_error("proxy bind");
    {
      std::lock_guard lock(mutex_);
      listen_fd_ = fd;
    }
    accept_thread_ = std::thread([this, fd] {
      for (int client; (client = ::accept(fd, nullptr, nullptr)) >= 0;) {
        int server = testsupport::connect_loopback(upstream_);
        {
          std::lock_guard lock(mutex_);
          open_.push_back(client);
          open_.push_back(server);
          pumps_ += 2;
        }
        std::thread([this, client, server] { pump(client, server, false); }).detach();
        std::thread([this, client, server] { pump(server, client, true); }).detach();
      }
    });
  }

  // Copies bytes; from the server, whole frames once the handshake answer has passed.
  void pump(int from, int to, bool from_server) {
    std::string buffer;
    bool upgraded = !from_server;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(from, chunk, sizeof chunk, 0)) > 0;) {
      if (!from_server) {
        if (!swallow_from_client)
          testsupport::send_all(to, std::string(chunk, static_cast<size_t>(n)));
        continue;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      if (!upgraded) {
        size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        testsupport::send_all(to, buffer.substr(0, end + 4));
        buffer.erase(0, end + 4);
        upgraded = true;
      }
      for (;;) {  // server frames are unmasked: 2 bytes, then 0, 2 or 8 length bytes
        if (buffer.size() < 2) break;
        size_t len = static_cast<uint8_t>(buffer[1]) & 0x7F, head = 2;
        if (len >= 126) {
          head = len == 126 ? 4 : 10;
          if (buffer.size() < head) break;
          len = 0;
          for (size_t i = 2; i < head; ++i) len = (len << 8) | static_cast<uint8_t>(buffer[i]);
        }
        if (buffer.size() < head + len) break;
        const std::string frame = buffer.substr(0, head + len);
        buffer.erase(0, head + len);
        testsupport::send_all(to, frame);
        if (duplicate_commands && frame.find("\"type\":\"command\"") != std::string::npos)
          testsupport::send_all(to, frame);
      }
    }
    ::shutdown(to, SHUT_RDWR);
    std::lock_guard lock(mutex_);
    if (--pumps_ == 0) pumps_done_.notify_all();
  }

  int upstream_;
  int port_;
  std::mutex mutex_;
  int listen_fd_ = -1;
  std::vector<int> open_;
  int pumps_ = 0;  // pump threads still running
  std::condition_variable pumps_done_;
  std::thread accept_thread_;
};

class PluginTransport : public testing::Test {
 protected:
  void SetUp() override {
    bridge = bridgetest::start_test_bridge();
    proxy = std::make_unique<Proxy>(bridge->ws_port());
    sim = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{testsupport::node_path(), bridgetest::simulator_path(),
                                 "--http-port", std::to_string(bridge->port()), "--ws-port",
                                 std::to_string(proxy->port()), "--poll-ms", "50", "--reconnect-ms",
                                 "100"},
        std::map<std::string, std::string>{}, false);
    ASSERT_TRUE(sim->wait_for_line("SIM READY")) << sim->stderr_text();
    ASSERT_TRUE(sim->wait_for_line("SIM socket open"));
  }
  void TearDown() override {
    sim.reset();
    proxy.reset();
  }

  // Runs one command; the result's "received_via".
  std::string via_of(const std::string& type, json payload = json::object(),
                     json* result = nullptr) {
    auto run = app::bridge::run_bridge_command(&bridge->state(), type, std::move(payload), 8);
    EXPECT_EQ(run.outcome, app::bridge::CommandOutcome::kOk) << run.result;
    if (result) *result = run.result;
    last_id = run.id;
    return run.result.value("received_via", "");
  }
  // Waits until `n` lines contain `needle`.
  bool wait_for_count(const std::string& needle, size_t n) {
    const double deadline = app::monotonic_seconds() + 5;
    while (lines_with(needle) < n)
      if (app::monotonic_seconds() > deadline ||
          !sim->wait_for_line("SIM", std::chrono::milliseconds(50))) {
        if (app::monotonic_seconds() > deadline) return false;
      }
    return true;
  }
  size_t lines_with(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : sim->lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::unique_ptr<app::bridge::BridgeServer> bridge;
  std::unique_ptr<Proxy> proxy;
  std::unique_ptr<testsupport::ChildProcess> sim;
  std::string last_id;
};

TEST_F(PluginTransport, DroppedSocketFallsBackToPollingAndBack) {
  EXPECT_EQ(via_of("list-layers"), "ws");
  const int64_t registered = bridge->state().snapshot().photoshop->last_seen;
  proxy->cut();
  ASSERT_TRUE(sim->wait_for_line("SIM socket closed"));
  // Registered again over HTTP as soon as the socket is down.
  const double deadline = app::monotonic_seconds() + 2;
  while (bridge->state().snapshot().photoshop->last_seen == registered &&
         app::monotonic_seconds() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(bridge->state().snapshot().photoshop->last_seen, registered);
  EXPECT_TRUE(bridge->state().photoshop_connected());
  EXPECT_EQ(via_of("set-text-layer", {{"document_id", 1}, {"layer_id", 2}, {"text", "新品"}}),
            "poll");
  proxy->resume();
  ASSERT_TRUE(wait_for_count("SIM socket open", 2));
  EXPECT_EQ(via_of("close-document"), "ws");
}

TEST_F(PluginTransport, CommandDeliveredTwiceIsRunOnce) {
  testsupport::TempDir dir;
  const std::string png = dir.path() + "/a.png";
  std::ofstream(png, std::ios::binary) << std::string(4321, 'p');
  proxy->duplicate_commands = true;
  json result;
  EXPECT_EQ(via_of("import-results", {{"file_paths", {png}}}, &result), "ws");
  EXPECT_EQ(result["files"][png]["size"], 4321);
  ASSERT_TRUE(sim->wait_for_line("SIM duplicate " + last_id + " import-results via=ws"));
  EXPECT_EQ(lines_with("SIM run " + last_id), 1u);
  EXPECT_EQ(lines_with("SIM command " + last_id), 2u);
  // Both arrivals were acknowledged and one result stands: nothing falls to the poll queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(bridge->state().command_silence_seconds(last_id) < 5.0, true);
  EXPECT_FALSE(bridge->state().next_command());
}

TEST_F(PluginTransport, ResultLostWithItsSocketIsPostedAgainOverHttp) {
  proxy->swallow_from_client = true;  // the ack and the result vanish
  std::thread cutter([&] {
    if (sim->wait_for_line("SIM run ")) proxy->cut();
  });
  // Without the repeat, the command would wait for the reaper (5 s) and the next poll.
  auto run = app::bridge::run_bridge_command(&bridge->state(), "list-layers", json::object(), 3);
  cutter.join();
  EXPECT_EQ(run.outcome, app::bridge::CommandOutcome::kOk);
  EXPECT_EQ(run.result["received_via"], "ws");
  EXPECT_EQ(lines_with("SIM run "), 1u);
}

TEST_F(PluginTransport, ScriptedFakePhotoshopAnswersPerType) {
  sim.reset();
  testsupport::TempDir dir;
  const json script = {{"open-psd", {{"result", {{"document_id", 42}, {"width", 800}}}}},
                       {"set-text-layer",
                        {{"results",
                          {{{"fallback", true}},
                           {{"ok", false}, {"error", "图层已锁定"}},
                           "silent",
                           json::object()}}}},
                       {"close-document", {{"answer", "silent"}}},
                       {"list-layers", {{"delay_ms", 400}}}};
  sim = std::make_unique<testsupport::ChildProcess>(
      std::vector<std::string>{testsupport::node_path(), bridgetest::simulator_path(),
                               "--http-port", std::to_string(bridge->port()), "--ws-port",
                               std::to_string(bridge->ws_port()), "--script", script.dump(),
                               "--save-dir", dir.path()},
      std::map<std::string, std::string>{}, false);
  ASSERT_TRUE(sim->wait_for_line("SIM READY")) << sim->stderr_text();
  auto& state = bridge->state();
  const std::string psd = dir.path() + "/模板.psd";
  std::ofstream(psd, std::ios::binary) << "8BPS";
  json open = app::bridge::bridge_call(&state, "open-psd", {{"file_path", psd}}, 5);
  EXPECT_EQ(open["document_id"], 42);
  EXPECT_EQ(open["width"], 800);
  EXPECT_EQ(open["document_name"], "模板.psd");
  EXPECT_EQ(app::bridge::bridge_call(&state, "set-text-layer", json::object(), 5)["fallback"],
            true);
  try {
    app::bridge::bridge_call(&state, "set-text-layer", json::object(), 5);
    ADD_FAILURE();
  } catch (const app::AppError& e) {
    EXPECT_EQ(e.user_text(), "图层已锁定");
  }
  // The third goes unanswered after its acknowledgement, the fourth and later answer again.
  auto third = app::bridge::run_bridge_command(&state, "set-text-layer", json::object(), 1);
  EXPECT_EQ(third.outcome, app::bridge::CommandOutcome::kTimeout);
  EXPECT_GT(state.command_silence_seconds(third.id), 0.5);
  EXPECT_EQ(app::bridge::bridge_call(&state, "set-text-layer", json::object(), 5)["ok"], true);
  // save-psd-as writes a file of its own that bridge_save_psd copies.
  const std::string out = dir.path() + "/out/结果.psd";
  json saved = app::bridge::bridge_save_psd(&state, out, 42, 5);
  EXPECT_EQ(saved["format"], "psd");
  EXPECT_EQ(app::read_file_bytes(out).rfind("8BPS", 0), 0u);
  // A command that takes a while is acknowledged at once, long before its result.
  auto slow = app::bridge::run_bridge_command(&state, "list-layers", json::object(), 5);
  EXPECT_EQ(slow.outcome, app::bridge::CommandOutcome::kOk);
  EXPECT_GT(state.command_silence_seconds(slow.id), 0.3);
  auto run = app::bridge::run_bridge_command(&state, "close-document", json::object(), 1);
  EXPECT_EQ(run.outcome, app::bridge::CommandOutcome::kTimeout);
  EXPECT_GT(state.command_silence_seconds(run.id), 0.5);  // acknowledged, never answered
}

}  // namespace
