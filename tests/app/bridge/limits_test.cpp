// Resource bounds of the bridge under hostile local clients, through the real server
// process: file answers streamed whatever their size, only regular files served, and
// unanswered commands capped.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/clock.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/server_process.h"
#include "ws_test_client.h"

namespace {

using nlohmann::json;
using testsupport::ServerProcess;

class BridgeLimits : public testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ServerProcess>();
    json status = json::parse(server->request("GET", "/api/bridge/status").body);
    ASSERT_EQ(status["bridge_ready"], true) << status;
    http_port = status["bridge_port"];
    ws_port = status["ws_port"];
  }
  long server_kib(const char* field) {
    return testsupport::proc_status_kib(server->process().pid(), field);
  }
  std::string queue_files(const std::vector<std::string>& paths) {
    auto reply = testsupport::http_request(
        http_port, "POST", "/bridge/command",
        json({{"type", "import-results"}, {"payload", {{"file_paths", paths}}}}).dump());
    return json::parse(reply.body).value("id", "");
  }

  std::unique_ptr<ServerProcess> server;
  int http_port = 0;
  int ws_port = 0;
};

struct Fetched {
  int status = 0;
  uint64_t body_bytes = 0;
  std::string head;
};

// GET /bridge/file, counting the body instead of keeping it.
Fetched fetch_counting(int port, const std::string& path) {
  Fetched f;
  int fd = testsupport::connect_loopback(port);
  if (fd < 0) return f;
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  testsupport::send_all(fd, "GET /bridge/file?path=" + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::vector<char> buf(1 << 16);
  bool in_body = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      f.body_bytes += static_cast<uint64_t>(n);
      continue;
    }
    f.head.append(buf.data(), static_cast<size_t>(n));
    if (size_t end = f.head.find("\r\n\r\n"); end != std::string::npos) {
      in_body = true;
      f.body_bytes = f.head.size() - end - 4;
      f.head.resize(end + 4);
    }
  }
  ::close(fd);
  if (f.head.size() > 12) f.status = std::atoi(f.head.c_str() + 9);
  return f;
}

TEST_F(BridgeLimits, LargeFilesStreamInBoundedMemory) {
  testsupport::TempDir dir;
  // Sparse, so the disk holds almost nothing; the old whole-file read held each in memory.
  constexpr uint64_t kSize = 256ull << 20;
  const std::string big = dir.path() + "/big.psd";
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  queue_files({big});
  const long peak_before = server_kib("VmHWM");
  ASSERT_GT(peak_before, 0);
  std::vector<std::future<Fetched>> runs;
  for (int i = 0; i < 3; ++i)
    runs.push_back(std::async(std::launch::async, fetch_counting, http_port, big));
  for (auto& run : runs) {
    Fetched f = run.get();
    EXPECT_EQ(f.status, 200) << f.head;
    EXPECT_NE(f.head.find("Content-Length: " + std::to_string(kSize)), std::string::npos);
    EXPECT_EQ(f.body_bytes, kSize);
  }
  // Three whole copies would be 768 MiB; streaming costs a fixed buffer per answer.
  EXPECT_LT(server_kib("VmHWM") - peak_before, 32 * 1024);
}

TEST_F(BridgeLimits, OnlyRegularFilesAreServedAndNothingBlocks) {
  testsupport::TempDir dir;
  const std::string fifo = dir.path() + "/pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string proc_file = "/proc/" + std::to_string(server->process().pid()) + "/environ";
  const std::vector<std::string> refused = {fifo, "/dev/zero", proc_file,
                                            "/sys/kernel/uevent_seqnum", dir.path()};
  queue_files(refused);
  // An open that waited for a FIFO's writer would never answer: the request would end
  // with its own time-out and no status.
  for (const std::string& path : refused) {
    auto reply = testsupport::http_request(http_port, "GET", "/bridge/file?path=" + path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(json::parse(reply.body),
              json({{"ok", false}, {"error", "无法读取本地结果文件：" + path}}))
        << path;
  }
  // The FIFO's open never waited for a writer: the server still answers at once.
  EXPECT_EQ(testsupport::http_request(http_port, "GET", "/health").status, 200);
}

TEST_F(BridgeLimits, AFloodOfUnansweredCommandsStaysBounded) {
  const std::string payload =
      json({{"type", "flood"}, {"payload", {{"text", std::string(1000, 'x')}}}}).dump();
  auto flood = [&](int count) {
    std::atomic<int> next{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 6; ++t)
      senders.emplace_back([&] {
        while (next.fetch_add(1) < count)
          testsupport::http_request(http_port, "POST", "/bridge/command", payload);
      });
    for (auto& s : senders) s.join();
  };
  flood(2000);  // fills the cap of 1000 unanswered records
  ASSERT_TRUE(server->process().wait_for_line("[bridge] WARN command_dropped id=",
                                              std::chrono::milliseconds(2000)));
  const long rss_full = server_kib("VmRSS");
  flood(20000);
  // Without the cap, 20 000 more records of 1 KB grew the process by about 60 MiB. Under
  // AddressSanitizer freed blocks wait in its quarantine (up to 256 MiB), so the resident
  // size says nothing there.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(server_kib("VmRSS") - rss_full, 8 * 1024);
#endif
  // The newest commands are still there for the plug-in.
  auto next = testsupport::http_request(http_port, "GET", "/bridge/commands/next");
  EXPECT_EQ(json::parse(next.body)["command"]["type"], "flood");
}

// The lowest descriptor number the process does not use: with the limit set to it, the
// next descriptor it opens fails with EMFILE.
rlim_t lowest_free_fd(pid_t pid) {
  std::vector<bool> used(4096);
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const long n = std::atol(e.path().filename().c_str());
    if (n >= 0 && n < 4096) used[static_cast<size_t>(n)] = true;
  }
  rlim_t n = 0;
  while (n < used.size() && used[n]) ++n;
  return n;
}

// The same once the table stopped changing: a connection that ends (the set-up's API call)
// frees its descriptor on the server's own time, and accept() would take that hole.
rlim_t settled_lowest_free_fd(pid_t pid) {
  rlim_t last = lowest_free_fd(pid);
  for (int same = 0; same < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const rlim_t now = lowest_free_fd(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

TEST_F(BridgeLimits, RunningOutOfDescriptorsPausesTheWebSocketListenerOnly) {
  const pid_t pid = server->process().pid();
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit starved = original;
  starved.rlim_cur = settled_lowest_free_fd(pid);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &starved, nullptr), 0);

  // The connection waits in the backlog while accept() fails for want of descriptors.
  bridgetest::RawSocket plugin(ws_port);
  const bool paused =
      server->process()
          .wait_for_line("[bridge-ws] WARN accept_paused ", std::chrono::milliseconds(3000))
          .has_value();
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(server->process().wait_for_line("[bridge-ws] accept_resumed"));
  // Once descriptors are back, the same connection is served and pushes reach it.
  EXPECT_NE(plugin.handshake().find(" 101 "), std::string::npos);
  plugin.send_text(R"({"type":"ping"})");
  auto pong = plugin.read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(json::parse(pong->payload)["type"], "pong");
  const std::string id = queue_files({"/tmp/x.png"});
  auto pushed = plugin.read_frame();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(json::parse(pushed->payload)["command"]["id"], id);
  // Only one line for the whole spell.
  int pauses = 0;
  for (const auto& line : server->process().lines())
    pauses += line.find("accept_paused") != std::string::npos;
  EXPECT_EQ(pauses, 1);
}

}  // namespace
