// The bridge under load, through the real server process:
//  - round trip: POST /api/bridge/command → WebSocket push → the peer answers → the HTTP
//    answer. Median and p99, each against the floor measured in the same run: two
//    loopback TCP round trips plus one connection set-up to a bare echo peer. Goal:
//    median ratio at most 3. A GET /api/health on a fresh connection is timed beside it
//    to show what the API frame alone costs. The peer is a lean C++ WebSocket client (what the
//    bridge itself costs) or the shipped plug-in transport (uxp-connector/transport.js) under Node
//    in the simulator of tests/peers.
//  - fan-in: 1000 commands from 16 threads to one connected peer; every answer must carry
//    its own command's token, none lost or repeated. Reports commands per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge/detail/ws_protocol.h"
#include "interleave.h"
#include "server_bench_process.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace ws = app::bridge::detail;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int connect_to(int port) {
  int fd = bench::connect_loopback(port);
  if (fd < 0) throw std::runtime_error("connect " + std::to_string(port));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

using bench::send_all;

bool read_exact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One HTTP exchange on a fresh connection; returns the body (status in `status`).
std::string http_post(int port, const std::string& path, const std::string& body, int* status) {
  int fd = connect_to(port);
  send_all(fd, "POST " + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Content-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string reply;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  *status = reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
  size_t split = reply.find("\r\n\r\n");
  return split == std::string::npos ? "" : reply.substr(split + 4);
}

void http_get(int port, const std::string& path) {
  int fd = connect_to(port);
  send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

// The back end with free ports and a fresh data folder.
struct Backend {
  int api = bench::free_port(), http = bench::free_port(), ws_port = bench::free_port();
  // Declared before the process, so it is removed after the process has ended.
  bench::TempDir data_dir{"bridge-bench"};
  std::string data = data_dir.path().string();
  bench::Child process{
      {std::string(APP_BINARY_DIR) + "/server"},
      {"ZELVOR_PORT=" + std::to_string(api), "ZELVOR_BRIDGE_PORT=" + std::to_string(http),
       "ZELVOR_BRIDGE_WS_PORT=" + std::to_string(ws_port), "ZELVOR_APP_DATA_DIR=" + data}};
  Backend() {
    if (process.seconds_to_ready() < 0) throw std::runtime_error("the server never got ready");
  }
};

std::string masked(const std::string& text) {
  std::string f = ws::encode_frame(0x81, text);
  size_t header = f.size() - text.size();
  std::string out = f.substr(0, header);
  out[1] = static_cast<char>(out[1] | 0x80);
  const char key[4] = {'\x11', '\x22', '\x33', '\x44'};
  out.append(key, 4);
  for (size_t i = 0; i < text.size(); ++i) out += static_cast<char>(text[i] ^ key[i % 4]);
  return out;
}

// A lean plug-in: acknowledges and answers every pushed command at once, echoing the
// payload's "n" in its result.
class CppPeer {
 public:
  explicit CppPeer(int ws_port) : fd_(connect_to(ws_port)) {
    send_all(fd_,
             "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) answer += c;
    if (answer.find(" 101 ") == std::string::npos) throw std::runtime_error("handshake refused");
    send_all(fd_, masked(R"({"type":"register","payload":{"device_id":"bench"}})"));
    ws::Frame f;
    read_frame(f);  // {"type":"registered"}
    thread_ = std::thread([this] { run(); });
  }
  ~CppPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  ws::FrameRead read_frame(ws::Frame& f) {
    return ws::read_frame([&](char* b, size_t n) { return read_exact(fd_, b, n); }, f);
  }
  void run() {
    ws::Frame f;
    while (read_frame(f) == ws::FrameRead::kFrame) {
      if (f.opcode != 1) continue;
      json msg = json::parse(f.payload, nullptr, false);
      if (!msg.is_object() || msg.value("type", "") != "command") continue;
      const std::string id = msg["command"]["id"];
      json result = {{"ok", true}, {"n", msg["command"]["payload"].value("n", -1)}};
      send_all(
          fd_,
          masked(json({{"type", "command-ack"}, {"id", id}}).dump()) +
              masked(json({{"type", "command-result"}, {"id", id}, {"result", result}}).dump()));
    }
  }
  int fd_;
  std::thread thread_;
};

// Bare TCP echo on loopback: the floor's peer.
class EchoPeer {
 public:
  EchoPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int fd; (fd = ::accept(listen_, nullptr, nullptr)) >= 0;) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[64];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
          send_all(fd, std::string(buf, n));
        ::close(fd);
      }
    });
  }
  ~EchoPeer() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  // One connection set-up plus two round trips.
  double floor_sample() {
    auto t = Clock::now();
    int fd = connect_to(port_);
    char c;
    for (int i = 0; i < 2; ++i) {
      send_all(fd, "x");
      ::recv(fd, &c, 1, 0);
    }
    double s = seconds_since(t);
    ::close(fd);
    return s;
  }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  double pos = p * (v.size() - 1);
  size_t lo = static_cast<size_t>(pos);
  size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - lo);
}

std::string node_path() {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin";
  for (size_t pos = 0; pos <= dirs.size();) {
    size_t colon = std::min(dirs.find(':', pos), dirs.size());
    std::string candidate = dirs.substr(pos, colon - pos) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = colon + 1;
  }
  return "/usr/bin/node";
}

// Why the Node simulator cannot run here (empty when it can): it needs node and the test
// peers' npm packages.
std::string node_peer_missing() {
  if (::access(node_path().c_str(), X_OK) != 0) return "skipped: node is not installed";
  if (!std::filesystem::is_directory(std::string(APP_SOURCE_DIR) + "/tests/node_modules/ws"))
    return "skipped: the plug-in simulator needs the test peers' npm packages "
           "(cd tests && npm ci, or tools/setup.sh)";
  return "";
}

// The plug-in side of a benchmark: the lean C++ peer or the Node simulator.
struct Peer {
  Peer(const Backend& backend, bool node) {
    if (!node) {
      cpp = std::make_unique<CppPeer>(backend.ws_port);
      return;
    }
    sim = std::make_unique<bench::Child>(
        std::vector<std::string>{
            node_path(), std::string(APP_SOURCE_DIR) + "/tests/peers/plugin_sim.js", "--http-port",
            std::to_string(backend.http), "--ws-port", std::to_string(backend.ws_port), "--quiet"},
        std::vector<std::string>{});
    if (sim->seconds_to_ready() < 0) throw std::runtime_error("the simulator never got ready");
  }
  std::unique_ptr<CppPeer> cpp;
  std::unique_ptr<bench::Child> sim;
};

// Runs `body` with a back end and a peer; a peer or back end that cannot start skips
// this case with its reason and leaves the other cases running.
template <typename Body>
void with_peer(benchmark::State& state, bool node_peer, Body&& body) {
  if (node_peer) {
    if (const std::string why = node_peer_missing(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  std::unique_ptr<Backend> backend;
  std::unique_ptr<Peer> peer;
  try {
    backend = std::make_unique<Backend>();
    peer = std::make_unique<Peer>(*backend, node_peer);
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("skipped: ") + e.what()).c_str());
    return;
  }
  body(*backend);
}

void round_trip_with(benchmark::State& state, Backend& backend);

void round_trip(benchmark::State& state, bool node_peer) {
  with_peer(state, node_peer, [&](Backend& backend) { round_trip_with(state, backend); });
}

void round_trip_with(benchmark::State& state, Backend& backend) {
  EchoPeer echo;
  std::vector<double> trips, floors, healths;
  int n = 0;
  for (auto _ : state) {
    int status = 0;
    auto t = Clock::now();
    std::string body =
        http_post(backend.api, "/api/bridge/command",
                  json({{"type", "list-layers"}, {"payload", {{"n", n}}}}).dump(), &status);
    trips.push_back(seconds_since(t));
    if (status != 200) {
      state.SkipWithError(("status " + std::to_string(status) + " " + body).c_str());
      break;
    }
    floors.push_back(echo.floor_sample());
    auto h = Clock::now();
    http_get(backend.api, "/api/health");
    healths.push_back(seconds_since(h));
    ++n;
  }
  if (trips.empty()) return;
  const double median = percentile(trips, 0.5), p99 = percentile(trips, 0.99);
  const double floor_median = percentile(floors, 0.5), floor_p99 = percentile(floors, 0.99);
  state.counters["median_us"] = median * 1e6;
  state.counters["p99_us"] = p99 * 1e6;
  state.counters["floor_median_us"] = floor_median * 1e6;
  state.counters["ratio_median"] = median / floor_median;
  // What the local API frame alone costs (one GET on a fresh connection), for reading
  // the ratio: the bridge's own share is median - health_median.
  state.counters["health_median_us"] = percentile(healths, 0.5) * 1e6;
  state.counters["ratio_p99"] = p99 / floor_p99;
}

void BM_CommandRoundTrip_CppPeer(benchmark::State& state) { round_trip(state, false); }
void BM_CommandRoundTrip_NodeSimulator(benchmark::State& state) { round_trip(state, true); }

// The token a peer echoed: the C++ peer puts it in "n", the simulator echoes the payload.
int echoed_token(const json& result) {
  if (result.contains("n")) return result.value("n", -1);
  return result.contains("payload") ? result["payload"].value("n", -1) : -1;
}

void push_fan_in_with(benchmark::State& state, Backend& backend);

void push_fan_in(benchmark::State& state, bool node_peer) {
  with_peer(state, node_peer, [&](Backend& backend) { push_fan_in_with(state, backend); });
}

void push_fan_in_with(benchmark::State& state, Backend& backend) {
  constexpr int kCommands = 1000, kThreads = 16;
  double total_seconds = 0;
  for (auto _ : state) {
    std::atomic<int> next{0}, failures{0};
    std::mutex seen_mutex;
    std::multiset<int> seen;
    auto t = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        for (int k; (k = next++) < kCommands;) {
          int status = 0;
          std::string body = http_post(
              backend.api, "/api/bridge/command",
              json({{"type", "import-results"}, {"payload", {{"n", k}}}}).dump(), &status);
          json reply = json::parse(body, nullptr, false);
          if (status != 200 || !reply.is_object()) {
            ++failures;
            continue;
          }
          std::lock_guard lock(seen_mutex);
          seen.insert(echoed_token(reply["result"]));
        }
      });
    for (auto& th : threads) th.join();
    total_seconds += seconds_since(t);
    bool exact = failures == 0 && static_cast<int>(seen.size()) == kCommands;
    for (int k = 0; exact && k < kCommands; ++k) exact = seen.count(k) == 1;
    if (!exact) {
      state.SkipWithError("answers lost, repeated or crossed");
      return;
    }
  }
  state.counters["commands_per_s"] =
      benchmark::Counter(static_cast<double>(kCommands) * state.iterations() / total_seconds);
}

void BM_PushFanIn_CppPeer(benchmark::State& state) { push_fan_in(state, false); }
void BM_PushFanIn_NodeSimulator(benchmark::State& state) { push_fan_in(state, true); }

}  // namespace

BENCHMARK(BM_CommandRoundTrip_CppPeer)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandRoundTrip_NodeSimulator)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushFanIn_CppPeer)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushFanIn_NodeSimulator)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
