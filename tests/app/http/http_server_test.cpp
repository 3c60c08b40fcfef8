#include "app/http/http_server.h"

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/platform/socket.h"
#include "support/http_client.h"

namespace app::http {
namespace {

struct Fault {
  RequestFault fault;
  std::string text;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options, Handler handler) {
    server_ = std::make_unique<HttpServer>(options, std::move(handler),
                                           [this](RequestFault f, const std::string& text) {
                                             {
                                               std::lock_guard lock(mutex_);
                                               faults_.push_back({f, text});
                                             }
                                             const int status = f == RequestFault::kTimedOut ? 408
                                                                : f == RequestFault::kBusy   ? 503
                                                                                             : 400;
                                             return Response{status, {}, "fault"};
                                           });
    server_->bind();
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  int connect_client() {
    int fd = testsupport::connect_loopback(server_->port());
    EXPECT_GE(fd, 0);
    return fd;
  }
  // Reads until the server closes; returns everything.
  static std::string read_all(int fd) { return testsupport::read_until_closed(fd); }
  std::vector<Fault> faults() {
    std::lock_guard lock(mutex_);
    return faults_;
  }

  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Fault> faults_;
};

Response echo(Request& r) { return {200, {{"X-Method", r.method}}, r.body}; }

TEST_F(HttpServerTest, AnswersAndClosesEachConnection) {
  start({}, echo);
  auto reply = testsupport::send_raw(
      server_->port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(
      reply.raw,
      "HTTP/1.1 200 OK\r\nX-Method: POST\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  auto old = testsupport::send_raw(server_->port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.raw, "HTTP/1.0 200 OK\r\nX-Method: GET\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(HttpServerTest, ExceptionInHandlerIs500) {
  start({}, [](Request&) -> Response { throw std::runtime_error("broken"); });
  auto reply = testsupport::send_raw(server_->port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "broken");
}

TEST_F(HttpServerTest, FaultsReachTheFaultHandler) {
  ServerOptions o;
  o.body_limit = 16;
  start(o, echo);
  EXPECT_EQ(testsupport::send_raw(server_->port(), "BAD REQUEST\r\n\r\n").status, 400);
  EXPECT_EQ(testsupport::send_raw(server_->port(),
                                  "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n01234567890123456")
                .status,
            400);
  auto f = faults();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].fault, RequestFault::kMalformed);
  EXPECT_EQ(f[0].text, "bad target");
  EXPECT_EQ(f[1].fault, RequestFault::kBodyTooLarge);
  EXPECT_EQ(f[1].text, "body limit exceeded");
}

TEST_F(HttpServerTest, SlowRequestTimesOutIdleConnectionClosesQuietly) {
  ServerOptions o;
  o.read_timeout_seconds = 0.3;
  start(o, echo);
  int idle = connect_client();
  int slow = connect_client();
  ASSERT_TRUE(testsupport::send_all(slow, "GET / HTTP/1.1\r\n"));
  EXPECT_EQ(read_all(idle), "");  // closed without an answer
  EXPECT_EQ(read_all(slow).rfind("HTTP/1.1 408 ", 0), 0u);
  testsupport::close_loopback(idle);
  testsupport::close_loopback(slow);
  auto f = faults();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].fault, RequestFault::kTimedOut);
}

TEST_F(HttpServerTest, ExpectContinueGetsTheInterimAnswer) {
  start({}, echo);
  int fd = connect_client();
  const std::string head = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  ASSERT_TRUE(testsupport::send_all(fd, head));
  namespace platform = app::platform;
  const auto socket = static_cast<platform::SocketHandle>(fd);
  char buf[64];
  ASSERT_EQ(platform::wait_readable(socket, 5000), platform::WaitResult::kReady);
  const auto interim = platform::receive_some(socket, buf, sizeof buf, false);
  EXPECT_EQ(std::string(buf, interim.bytes), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(testsupport::send_all(fd, "data"));
  const std::string rest = read_all(fd);
  testsupport::close_loopback(fd);
  EXPECT_EQ(rest.substr(rest.size() - 4), "data");
}

TEST_F(HttpServerTest, BlockedRequestDoesNotHoldUpOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  start({}, [&](Request& r) {
    if (r.target == "/block") {
      ++blocked;
      released.wait();
    }
    return Response{200, {}, r.target};
  });
  std::vector<std::future<testsupport::HttpReply>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      return testsupport::send_raw(server_->port(), "GET /block HTTP/1.1\r\n\r\n");
    }));
  while (blocked < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Three threads are held; the next request still gets a thread of its own.
  EXPECT_EQ(testsupport::send_raw(server_->port(), "GET /free HTTP/1.1\r\n\r\n").body, "/free");
  release.set_value();
  for (auto& w : waiting) EXPECT_EQ(w.get().body, "/block");
}

// Holds connections until released; counts those that reached the handler.
struct Gate {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  Handler handler() {
    return [this](Request& r) {
      if (r.target == "/block") {
        ++blocked;
        released.wait();
      }
      return Response{200, {}, r.target};
    };
  }
  void wait_blocked(int n) {
    while (blocked < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// The threads of this process where the system tells (Linux), else -1.
int threads_of_this_process() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(HttpServerTest, ConnectionsPastTheCapAreTurnedAwayAtOnce) {
  Gate gate;
  ServerOptions o;
  o.max_connections = 3;
  o.reserved_connections = 1;
  o.serve_when_full = [](const Request& r) { return r.target == "/health"; };
  start(o, gate.handler());
  auto block = [&] {
    return std::async(std::launch::async, [&] {
      return testsupport::send_raw(server_->port(), "GET /block HTTP/1.1\r\n\r\n");
    });
  };
  std::vector<std::future<testsupport::HttpReply>> held;
  held.push_back(block());
  held.push_back(block());
  gate.wait_blocked(2);
  // The open slots are taken: the reserved one takes a request that came whole.
  held.push_back(block());
  gate.wait_blocked(3);
  // Past it a request still on its way is refused, not waited for, and only the health
  // check is answered.
  const std::string partial = "POST /slow HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  int slow = connect_client();
  ASSERT_TRUE(testsupport::send_all(slow, partial));
  EXPECT_EQ(read_all(slow).rfind("HTTP/1.1 503 ", 0), 0u);
  testsupport::close_loopback(slow);
  const int threads = threads_of_this_process();
  EXPECT_EQ(testsupport::send_raw(server_->port(), "GET /free HTTP/1.1\r\n\r\n").status, 503);
  EXPECT_EQ(testsupport::send_raw(server_->port(), "GET /health HTTP/1.1\r\n\r\n").body, "/health");
  // Turning away starts no thread: many refusals later the count is where it was.
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(testsupport::send_raw(server_->port(), "GET /free HTTP/1.1\r\n\r\n").status, 503);
  if (threads > 0) {
    EXPECT_LE(threads_of_this_process(), threads);
  }
  gate.release.set_value();
  for (auto& h : held) EXPECT_EQ(h.get().body, "/block");
  EXPECT_EQ(testsupport::send_raw(server_->port(), "GET /free HTTP/1.1\r\n\r\n").body, "/free");
  auto f = faults();
  ASSERT_EQ(f.size(), 52u);
  for (const auto& one : f) EXPECT_EQ(one.fault, RequestFault::kBusy);
}

TEST_F(HttpServerTest, ASilentConnectionHoldsItsSlotOnlyUntilTheReadTimeOut) {
  ServerOptions o;
  o.read_timeout_seconds = 0.3;
  o.max_connections = 1;
  o.reserved_connections = 0;
  start(o, echo);
  const std::string partial = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  int silent = connect_client();
  ASSERT_TRUE(testsupport::send_all(silent, partial));
  int second = connect_client();
  ASSERT_TRUE(testsupport::send_all(second, partial));
  EXPECT_EQ(read_all(second).rfind("HTTP/1.1 503 ", 0), 0u);  // at once, not after the time-out
  EXPECT_EQ(read_all(silent).rfind("HTTP/1.1 408 ", 0), 0u);
  testsupport::close_loopback(second);
  testsupport::close_loopback(silent);
  EXPECT_EQ(
      testsupport::send_raw(server_->port(), "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok").body,
      "ok");
}

}  // namespace
}  // namespace app::http
