// Hostile and unlucky input through the real server: bodies that nest or sprawl, and
// batch work when the system has no thread to spare. Each case checks the answer's
// text, that the process lives on, and how far its peak memory (VmHWM) rose.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/common/fs.h"
#include "app/image/image.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/server_process.h"

namespace {
using nlohmann::json;
using testsupport::ServerProcess;

long peak_kib(ServerProcess& s) { return testsupport::proc_status_kib(s.process().pid(), "VmHWM"); }

void expect_alive(const ServerProcess& s) {
  EXPECT_EQ(s.request("GET", "/api/health").status, 200);
}

TEST(HostileInput, DeepBodiesAreRefusedOnEveryRoute) {
  ServerProcess server;
  struct Case {
    const char* route;
    std::string head;  // the body up to the deep value
    size_t depth;
  };
  const Case cases[] = {
      {"/api/page/projects/save", R"({"id":"deep","name":"n","sections":)", 100000},
      {"/api/page/styles/save", R"({"name":"n","styleTerms":)", 100000},
      {"/api/psd-batch/start", R"({"template_id":)", 100000},
      {"/api/generate", R"({"workflow":"text-to-image","prompt":)", 1000000},
      {"/api/batch-edit/apply", R"({"tasks":)", 1000000},
      {"/api/psd-template/save-config", R"({"template_id":"t","slots":)", 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const std::string body = c.head + std::string(c.depth, '[') + std::string(c.depth, ']') + "}";
    const auto r = server.request("POST", c.route, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"请求内容嵌套过深：JSON 最多 512 层"})");
  }
  expect_alive(server);
  // The deepest body taken still saves, lists and loads.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  auto saved = server.request("POST", "/api/page/projects/save",
                              R"({"id":"edge","name":"n","sections":)" + deep + "}");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(server.request("GET", "/api/page/projects").status, 200);
  EXPECT_LT(peak_kib(server), 96 * 1024);
}

TEST(HostileInput, ASprawlingFlatBodyIsRefusedBeforeItIsBuilt) {
  ServerProcess server;
  std::string body = R"({"tasks":[)";
  for (int i = 0; i < 8'000'000; ++i) body += i ? ",{}" : "{}";
  body += "]}";
  const auto r = server.request("POST", "/api/batch-edit/apply", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"请求内容过大：JSON 最多 200000 个元素"})");
  expect_alive(server);
  // The 24 MB body is held while it is read; it never becomes 8 M parsed values.
  EXPECT_LT(peak_kib(server), 160 * 1024);
}

// Caps the server's address space at what it maps now plus `room`: no 8 MiB thread stack
// fits, while the request thread's small allocations still do.
void cap_address_space(ServerProcess& s, long room_kib) {
  const long now = testsupport::proc_status_kib(s.process().pid(), "VmSize");
  ASSERT_GT(now, 0);
  rlimit cap{static_cast<rlim_t>(now + room_kib) * 1024, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(s.process().pid(), RLIMIT_AS, &cap, nullptr), 0);
}

void lift_address_space_cap(ServerProcess& s) {
  rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(s.process().pid(), RLIMIT_AS, &none, nullptr), 0);
}

TEST(HostileInput, ABatchWithoutThreadsFailsClearlyAndTheProcessLives) {
  testsupport::TempDir work;
  json files = json::array();
  for (int i = 0; i < 4; ++i) {
    app::image::Image img(48, 32, 3, static_cast<uint8_t>(40 * i));
    const std::string path = work.path() + "/card" + std::to_string(i) + ".png";
    app::atomic_write_text(path, app::image::encode_png(img));
    files.push_back(path);
  }
  const std::string body = json{{"files", files}, {"use_vlm", false}}.dump();
  ServerProcess server;
  // The accept threads start after the READY line: one has answered once they all run.
  expect_alive(server);
  // No thread at all: a clear failure of this request.
  cap_address_space(server, 4 * 1024);
  const auto refused = server.request("POST", "/api/batch-edit/scan", body);
  lift_address_space_cap(server);
  EXPECT_EQ(refused.status, 500) << server.process().stderr_text();
  EXPECT_EQ(refused.body, R"({"error":"系统资源不足，无法启动处理线程，请稍后重试"})");
  // Room for a thread or two of the four wanted: those do the work.
  cap_address_space(server, 24 * 1024);
  const auto partial = server.request("POST", "/api/batch-edit/scan", body);
  lift_address_space_cap(server);
  EXPECT_EQ(partial.status, 200) << partial.body << server.process().stderr_text();
  const auto again = server.request("POST", "/api/batch-edit/scan", body);
  EXPECT_EQ(again.status, 200) << again.body;
  const json got = json::parse(partial.body), want = json::parse(again.body);
  EXPECT_EQ(got["groups"], want["groups"]) << partial.body;
  EXPECT_EQ(got["groups"][0]["files"].size(), 4u);
}

// Photo-sized product images with texture, so that analysis has work to do.
json photo_files(const std::string& folder, int count) {
  json files = json::array();
  for (int i = 0; i < count; ++i) {
    app::image::Image img(2000, 1500, 3);
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x)
        for (int c = 0; c < 3; ++c)
          img.at(x, y, c) = static_cast<uint8_t>((x * (c + 1) + y * (i + 2)) & 0xff);
    const std::string path = folder + "/photo" + std::to_string(i) + ".png";
    app::atomic_write_text(path, app::image::encode_png(img, {.level = 1}));
    files.push_back(path);
  }
  return files;
}

TEST(HostileInput, ConcurrentScansShareTheBatchPool) {
  testsupport::TempDir work;
  const std::string body = json{{"files", photo_files(work.path(), 6)}, {"use_vlm", false}}.dump();
  ServerProcess server(ServerProcess::Options{.env = {{"ZELVOR_BATCH_WORKERS", "2"}}});
  // Scans queue behind each other on two workers: a loaded machine takes a while, so the
  // client waits up to five minutes of silence (the property is memory, not time).
  auto scan = [&] {
    return testsupport::http_request(server.port(), "POST", "/api/batch-edit/scan", body, "",
                                     300000)
        .status;
  };
  ASSERT_EQ(scan(), 200);
  const long one = peak_kib(server);
  std::vector<std::thread> clients;
  std::vector<int> statuses(10);
  for (int c = 0; c < 10; ++c) clients.emplace_back([&, c] { statuses[c] = scan(); });
  for (auto& t : clients) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  // Two images in work at a time, whatever the number of requests: ten scans at once peak
  // where one did (each image in work costs about 50 MB; a pool of 60 gave 1.3 GB here).
  EXPECT_LT(peak_kib(server), one + 64 * 1024);
}

// The folder of `path` as the kernel resolves it, without the last link: hostile names
// must be planted inside the test's own folder.
bool inside(const std::string& path, const std::string& folder) {
  const auto parent = std::filesystem::weakly_canonical(std::filesystem::path(path).parent_path());
  return parent == std::filesystem::weakly_canonical(folder);
}

TEST(HostileInput, SpecialFilesAreRefusedUnreadAndNeverBlock) {
  testsupport::TempDir work;
  const std::string zero = work.path() + "/zero.png", pipe = work.path() + "/pipe.png";
  std::filesystem::create_symlink("/dev/zero", zero);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_TRUE(inside(zero, work.path()) && inside(pipe, work.path()));
  ServerProcess server;
  expect_alive(server);
  // Endless input: a faulty reader runs into the cap instead of the machine's memory.
  rlimit cap{rlim_t{3} << 30, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(server.process().pid(), RLIMIT_AS, &cap, nullptr), 0);

  const auto scan =
      server.request("POST", "/api/batch-edit/scan", json{{"files", {zero, pipe}}}.dump());
  ASSERT_EQ(scan.status, 200) << scan.body;
  const json errors = json::parse(scan.body)["errors"];
  ASSERT_EQ(errors.size(), 2u) << errors;
  for (const auto& e : errors) EXPECT_EQ(e["error"], "图片读取失败（文件损坏或格式不支持）");

  // Apply: an endless image, and a real image that names a FIFO as its font.
  const std::string font = work.path() + "/pipe.ttf", card = work.path() + "/card.png";
  ASSERT_EQ(::mkfifo(font.c_str(), 0600), 0);
  app::atomic_write_text(card, app::image::encode_png(app::image::Image(64, 32, 3, 200)));
  auto task = [&](const std::string& file) {
    return json{{"file", file},    {"font_path", font},      {"original", "旧"}, {"new", "新"},
                {"enabled", true}, {"bbox", {4, 4, 40, 20}}, {"size", 14}};
  };
  const auto apply =
      server.request("POST", "/api/batch-edit/apply",
                     json{{"tasks", {task(zero), task(card)}}, {"output_dir", work.path()}}.dump());
  ASSERT_EQ(apply.status, 200) << apply.body;
  const json results = json::parse(apply.body)["results"];
  ASSERT_EQ(results.size(), 2u) << apply.body;
  EXPECT_EQ(results[0]["error"], "无法读取图片文件：不是普通文件（设备）：" + zero);
  EXPECT_EQ(results[1]["file"], card);  // answered: the FIFO font held no thread
  expect_alive(server);
  EXPECT_LT(peak_kib(server), 128 * 1024);
}

TEST(HostileInput, StoreFilesHaveACapAndListingSkipsLargerOnes) {
  ServerProcess server;
  // Saved: a project whose file would pass 16 MiB is refused before it is written.
  const std::string big(17 << 20, 'x');
  const auto refused =
      server.request("POST", "/api/page/projects/save",
                     json{{"id", "big"}, {"name", "n"}, {"sections", {big}}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error"].get<std::string>().rfind(
                "内容过大：保存的文件最多 16 MiB（本次 ", 0),
            0u)
      << refused.body;
  const std::string folder = server.data_dir() + "/page-projects";
  EXPECT_FALSE(std::filesystem::exists(folder + "/big.json"));
  // Read back: one planted larger than the cap is skipped by the listing and left alone.
  ASSERT_EQ(server.request("POST", "/api/page/projects/save", R"({"id":"ok","name":"n"})").status,
            200);
  const std::string planted = folder + "/planted.json";
  std::ofstream(planted) << json{{"id", "planted"}, {"name", big}}.dump();
  const auto list = server.request("GET", "/api/page/projects");
  ASSERT_EQ(list.status, 200) << list.body;
  const json projects = json::parse(list.body)["projects"];
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["id"], "ok");
  const auto load = server.request("GET", "/api/page/projects/load?id=planted");
  EXPECT_EQ(load.status, 500);
  EXPECT_EQ(json::parse(load.body)["error"].get<std::string>().rfind("项目文件损坏：文件过大：", 0),
            0u)
      << load.body;
  EXPECT_TRUE(std::filesystem::exists(planted));
  EXPECT_LT(peak_kib(server), 160 * 1024);
}

TEST(HostileInput, PathsMustBeAbsoluteAndTemplateFoldersReal) {
  testsupport::TempDir work;
  ServerProcess server;
  const json task = {{"file", work.path() + "/a.png"}, {"new", "新"}, {"enabled", true}};
  struct Case {
    const char* route;
    json body;
    std::string error;
  };
  const Case cases[] = {
      {"/api/batch-edit/apply",
       {{"tasks", {task}}, {"output_dir", ".."}},
       "输出目录不可用：路径必须是绝对路径：.."},
      {"/api/batch-edit/apply",
       {{"tasks", {task}}, {"output_dir", std::string("o\0x", 3)}},
       "输出目录不可用：路径含有空字符，无法使用"},
      {"/api/batch-edit/apply", {{"tasks", {{{"file", "a.png"}}}}}, "路径必须是绝对路径：a.png"},
      {"/api/settings/output-dir", {{"path", "out"}}, "路径必须是绝对路径：out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const auto r = server.request("POST", c.route, c.body.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], c.error);
  }
  const auto scan = server.request("POST", "/api/batch-edit/scan", R"({"files":["a.png"]})");
  EXPECT_EQ(scan.status, 400);
  EXPECT_EQ(json::parse(scan.body)["error"], "路径必须是绝对路径：a.png");

  // A template folder planted as a link is not read through.
  const std::string elsewhere = work.path() + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere + "/meta.json") << R"({"template_id":"0123456789ab","name":"x"})";
  const std::string store = server.data_dir() + "/psd-templates";
  std::filesystem::create_directories(store);
  std::filesystem::create_directory_symlink(elsewhere, store + "/0123456789ab");
  const auto got = server.request("GET", "/api/psd-template/get?id=0123456789ab");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(json::parse(got.body)["error"], "模板不存在或已损坏：0123456789ab");
  EXPECT_EQ(json::parse(server.request("GET", "/api/psd-template/list").body)["templates"],
            json::array());
}

// Connections that send a request's head and never its body, as a stalled or hostile
// local client leaves them.
struct SilentClients {
  std::vector<int> fds;
  SilentClients(int port, int count) {
    const std::string head =
        "POST /api/batch-edit/scan HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      const int fd = testsupport::connect_loopback(port);
      if (fd < 0 || !testsupport::send_all(fd, head)) ADD_FAILURE() << "connection " << i;
      fds.push_back(fd);
    }
  }
  ~SilentClients() {
    for (int fd : fds) ::close(fd);
  }
  // Waits (10 s at most) until `want` of them were answered and closed; their answers.
  std::vector<std::string> answers(size_t want) {
    std::vector<std::string> got(fds.size());
    std::vector<bool> ended(fds.size(), false);
    size_t done = 0;
    for (int round = 0; round < 1000 && done < want; ++round) {
      std::vector<pollfd> polls;
      for (size_t i = 0; i < fds.size(); ++i)
        if (!ended[i]) polls.push_back({fds[i], POLLIN, 0});
      if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
      for (const pollfd& p : polls) {
        if (!p.revents) continue;
        const size_t i = std::find(fds.begin(), fds.end(), p.fd) - fds.begin();
        char buf[4096];
        const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        if (n > 0) {
          got[i].append(buf, n);
        } else {
          ended[i] = true;
          ++done;
        }
      }
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < fds.size(); ++i)
      if (ended[i]) out.push_back(got[i]);
    return out;
  }
};

long threads_of(ServerProcess& s) {
  return testsupport::proc_status_kib(s.process().pid(), "Threads");
}

TEST(HostileInput, SilentConnectionsNeitherStarveTheServerNorSwellItsThreads) {
  ServerProcess server;
  expect_alive(server);
  const long threads = threads_of(server);
  // The address space of a small machine: a thread per connection ran out of it at 100.
  rlimit cap{rlim_t{2} << 30, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(server.process().pid(), RLIMIT_AS, &cap, nullptr), 0);
  SilentClients silent(server.port(), 100);
  // 64 connections at once, 4 of them only for requests that come whole: at most 60 silent
  // ones wait for their bodies (fewer when threads run out), the others are refused at
  // once with the reason.
  const std::vector<std::string> refused = silent.answers(40);
  ASSERT_GE(refused.size(), 40u);
  for (const std::string& raw : refused) {
    EXPECT_EQ(raw.rfind("HTTP/1.1 503 ", 0), 0u) << raw;
    EXPECT_NE(raw.find("\r\n\r\n{\"error\":\"后端繁忙：同时处理的连接已满，请稍后重试\"}"),
              std::string::npos)
        << raw;
  }
  // The front end's whole requests and the health check are still answered.
  expect_alive(server);
  const auto status = server.request("GET", "/api/bridge/status");
  EXPECT_EQ(status.status, 200) << status.body;
  // Hundreds more are turned away by the accepting thread without a thread each.
  SilentClients more(server.port(), 900);
  EXPECT_EQ(more.answers(900).size(), 900u);
  expect_alive(server);
  EXPECT_LE(threads_of(server), threads + 64 + 8 + 1);
  EXPECT_LT(peak_kib(server), 128 * 1024);
}

}  // namespace
