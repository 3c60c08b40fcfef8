// The back end's entry program: resolves its ports, brings up the settings store and
// the bridge, binds the local API on 127.0.0.1, prints the ready line and serves until
// interrupted. The front end reads standard output line by line.
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/block_pool/block_pool.h"
#include "app/common/allocator.h"
#include "app/common/app_data.h"
#include "app/common/log.h"
#include "app/common/text.h"
#include "app/common/version.h"
#include "app/http/http_server.h"
#include "app/platform/console.h"
#include "app/platform/paths.h"
#include "app/platform/process.h"
#include "server/api_frame.h"
#include "server/bridge_startup.h"
#include "server/options.h"
#include "server/selftest.h"
#include "server/server_context.h"

namespace {

std::atomic<app::http::HttpServer*> g_api{nullptr};
std::atomic<bool> g_interrupted{false};

// Async-signal-safe: sets a flag and stops the accept loop if it runs.
void on_interrupt() {
  g_interrupted = true;
  if (auto* api = g_api.load()) api->stop();
}

[[noreturn]] void end_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached request and background threads must neither keep the process alive nor
  // run into static destructors.
  app::platform::exit_now(status);
}

std::string allowed_origin() {
  const std::string value =
      app::trim(app::platform::env_utf8("ZELVOR_ALLOWED_ORIGIN").value_or(""));
  return value.empty() ? server::kDefaultAllowedOrigin : value;
}

void print_trace(const std::exception& e) {
  app::log_error("Unhandled " + app::type_name(e) + ": " + e.what());
}

// What the user can do about an application-data folder that cannot be created: a part of
// the path that is a file is named; otherwise the system's reason.
std::string app_data_problem(const std::filesystem::path& dir, const std::exception& e) {
  namespace fs = std::filesystem;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st))
      return "应用数据目录 " + app::platform::path_to_utf8(dir) + " 无法创建：" +
             app::platform::path_to_utf8(p) +
             " 是一个文件，不是文件夹。请移走它，或用 ZELVOR_APP_DATA_DIR 指定别的文件夹";
    if (p == p.parent_path()) break;
  }
  const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e);
  const std::string reason = fs_error ? fs_error->code().message() : e.what();
  return "应用数据目录 " + app::platform::path_to_utf8(dir) + " 无法使用：" + reason +
         "。请检查它的权限，或用 ZELVOR_APP_DATA_DIR 指定别的文件夹";
}

[[noreturn]] void fail_startup(bool serving) {
  if (serving) app::log_line("[server] Shut down.");
  app::log_line(
      "[server] FATAL startup_failed 后端在监听端口前就崩溃了，请把上面的 traceback 发给开发");
  end_now(4);
}

// ZELVOR_MAX_CONNECTIONS when it holds a positive number, else the default cap.
int connection_cap() {
  long long n = 0;
  if (const char* v = std::getenv("ZELVOR_MAX_CONNECTIONS"); v && app::parse_int(v, n) && n > 0)
    return static_cast<int>(std::min<long long>(n, 100000));
  return server::kMaxConnections;
}

// Steps 7 to 12: start line, bind, ready line, serve until interrupted.
[[noreturn]] void run_main(server::ServerContext& ctx) {
  bool serving = false;
  try {
    app::log_line(std::string("[server] Zelvor backend v") + app::APP_VERSION + " starting port=" +
                  std::to_string(ctx.port) + " bridge_port=" + std::to_string(ctx.bridge_port) +
                  " pid=" + std::to_string(app::platform::current_pid()) + " " +
                  server::runtime_field());
    if (!ctx.bridge_error.empty()) {
      app::log_line("[server] WARN bridge_init_failed " + ctx.bridge_error +
                    " — 继续启动 REST-only 模式");
      app::log_line("[server] WARN PS 桥接不可用：需要 Photoshop 联动的功能将不可用");
    }

    app::http::HttpServer api(
        server::api_server_options(ctx.port, connection_cap()),
        [&ctx](app::http::Request& r) { return server::handle_api_request(ctx, r); },
        [&ctx](app::http::RequestFault fault, const std::string& text) {
          return server::api_fault_answer(ctx, fault, text);
        });
    try {
      api.bind();
    } catch (const std::system_error& e) {
      const std::string code = std::to_string(e.code().value());
      app::log_line("[server] FATAL bind_failed code=" + code +
                    " port=" + std::to_string(ctx.port) + " msg=" + e.code().message());
      app::log_line("[server] FATAL reason " + server::bind_failure_reason(code, ctx.port));
      end_now(3);
    }
    ctx.port = api.port();
    app::log_line("[server] READY port=" + std::to_string(ctx.port) +
                  " version=" + app::APP_VERSION);

    serving = true;
    g_api.store(&api);
    if (g_interrupted) api.stop();
    api.serve_forever();
    g_api.store(nullptr);
    api.stop();
    app::log_line("[server] Shut down.");
    end_now(0);
  } catch (const std::exception& e) {
    print_trace(e);
  } catch (...) {
    app::log_error("Unhandled non-standard exception");
  }
  fail_startup(serving);
}

}  // namespace

int main(int argc, char** argv) {
  // Steps 1 and 2: ports from the environment, then the command line.
  server::ProcessOptions options;
  try {
    std::vector<std::string> args = app::platform::utf8_arguments(argc, argv);
    if (!args.empty()) args.erase(args.begin());
    options = server::resolve_options(std::getenv("ZELVOR_PORT"), std::getenv("ZELVOR_BRIDGE_PORT"),
                                      args, std::getenv("ZELVOR_BRIDGE_WS_PORT"));
  } catch (const server::BadEnvironmentPort& e) {
    app::use_line_buffering();
    app::log_line("[server] FATAL invalid_env_port " + e.variable + "='" + e.value +
                  "' 不是 0-65535 之间的整数，无法启动");
    end_now(4);
  }
  // Step 3, before anything is printed.
  app::use_line_buffering();
  // Help and version end before anything is bound or written.
  if (options.help) {
    std::fputs(server::usage_text().c_str(), stdout);
    end_now(0);
  }
  if (options.version) {
    std::puts(server::version_text().c_str());
    end_now(0);
  }
  for (const auto& w : options.warnings) app::log_line(w);
  // The self-test initialises one component and ends: it binds no port and creates no
  // folder, so it can run beside a serving back end.
  if (options.selftest_import) end_now(server::run_selftest_import(*options.selftest_import));
  app::keep_large_buffers();
  app::block_pool::enable();
  app::platform::install_stop_handler(on_interrupt);

  server::ServerContext ctx;
  ctx.port = options.port;
  ctx.bridge_port = options.bridge_port;
  ctx.bridge_ws_port = options.bridge_ws_port;
  ctx.allowed_origin = allowed_origin();
  const std::filesystem::path data_dir = app::app_data_dir();
  try {
    // Step 4: the settings store (creates the application-data directory).
    ctx.app_state = std::make_unique<server::AppState>(data_dir);
  } catch (const std::exception& e) {
    // A user's mistake with a text that says what to do, not a crash: no trace.
    app::log_line("[server] FATAL app_data_unusable " + app_data_problem(data_dir, e));
    end_now(4);
  }
  // Step 5: the bridge; a failure leaves REST-only mode.
  server::start_bridge(ctx, app::APP_VERSION);
  run_main(ctx);
}
