// The cross-origin answers in a real browser: headless Chromium loads a page from a
// static server and calls the API with fetch (a GET, and a JSON POST, which needs a
// preflight). From the allowed origin the page reads the answers; from another
// origin the browser must refuse them.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/http/http_server.h"
#include "support/process.h"
#include "support/server_process.h"

namespace {
namespace fs = std::filesystem;

const char* kChromium = "/usr/bin/chromium";

// Serves one page on a free port in this process; the page is set once the API
// port is known, before the browser asks for it.
class StaticPage {
 public:
  StaticPage()
      : server_(
            {},
            [this](app::http::Request&) {
              return app::http::Response{
                  200, {{"Content-Type", "text/html; charset=utf-8"}}, html_};
            },
            nullptr) {
    server_.bind();
    thread_ = std::thread([this] { server_.serve_forever(); });
  }
  ~StaticPage() {
    server_.stop();
    thread_.join();
  }
  void set_html(std::string html) { html_ = std::move(html); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  std::string html_;
  app::http::HttpServer server_;
  std::thread thread_;
};

std::string page_for(int api_port) {
  const std::string api = "http://127.0.0.1:" + std::to_string(api_port);
  return R"(<!doctype html><html><body><pre id="out">pending</pre><script>
(async () => {
  const out = {};
  async function call(name, path, init) {
    try {
      const r = await fetch(")" +
         api + R"(" + path, init);
      out[name] = r.status + " " + await r.text();
    } catch (e) {
      out[name] = "refused";
    }
  }
  await call("get", "/api/health");
  await call("post", "/api/health", {method: "POST", headers: {"Content-Type": "application/json"},
                                     body: JSON.stringify({hello: "世界"})});
  document.getElementById("out").textContent = "RESULT " + JSON.stringify(out);
})();
</script></body></html>)";
}

// Loads `url` in headless Chromium and returns the page's DOM after its scripts ran.
std::string dump_dom(const std::string& url) {
  testsupport::TempDir profile;
  std::vector<std::string> argv = {kChromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path(),
                                   "--virtual-time-budget=10000",
                                   "--dump-dom",
                                   url};
  if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  testsupport::ChildProcess browser(argv, {}, false);
  auto status = browser.wait_exit(std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << browser.stderr_text();
  std::string dom;
  for (const auto& l : browser.lines()) dom += l + "\n";
  return dom;
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  }
};

TEST_F(BrowserTest, AllowedOriginReadsTheAnswersForeignOriginIsRefused) {
  StaticPage front, foreign;
  testsupport::ServerProcess server({.env = {{"ZELVOR_ALLOWED_ORIGIN", front.origin()}}});
  front.set_html(page_for(server.port()));
  foreign.set_html(page_for(server.port()));

  const std::string dom = dump_dom(front.origin() + "/");
  EXPECT_NE(dom.find(R"(RESULT {"get":"200 {\"ok\":true,\"version\":\"0.10.9\"}",)"
                     R"("post":"404 {\"error\":\"not found\"}"})"),
            std::string::npos)
      << dom;
  // The JSON POST went through a preflight first.
  EXPECT_TRUE(server.process().wait_for_line("[api] \"OPTIONS /api/health HTTP/1.1\" 200 -",
                                             std::chrono::seconds(0)));

  const std::string refused = dump_dom(foreign.origin() + "/");
  EXPECT_NE(refused.find(R"(RESULT {"get":"refused","post":"refused"})"), std::string::npos)
      << refused;
  EXPECT_TRUE(server.process().wait_for_line("[api] \"OPTIONS /api/health HTTP/1.1\" 403 -",
                                             std::chrono::seconds(0)));
}

}  // namespace
