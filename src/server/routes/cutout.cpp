// The model manager routes of the background removal: model state, starting the
// download on a background thread, its progress, and showing the model folder.
#include <cmath>
#include <system_error>

#include "app/batch_cutout/batch_cutout.h"
#include "app/common/app_data.h"
#include "app/common/error.h"
#include "app/common/log.h"
#include "app/platform/paths.h"
#include "server/routes/routes.h"

namespace server::routes {
namespace {

namespace cutout = app::batch_cutout;
namespace fs = std::filesystem;

// `v` to `decimals` places. Dividing the rounded integer (rather than multiplying by
// 0.1 or 0.001) gives the double nearest the decimal, so 0.3 is answered as 0.3.
double rounded(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

}  // namespace

ApiResponse model_status(ApiRequest&) {
  const fs::path file = cutout::model_path();
  const bool installed = cutout::model_status() == "installed";
  bool ready = false;
  std::string message;
  double size_mb = cutout::model_file_size_mb();
  if (installed) {
    std::error_code ec;
    auto bytes = fs::file_size(file, ec);
    if (!ec) size_mb = rounded(static_cast<double>(bytes) / 1024.0 / 1024.0, 1);
    try {
      cutout::load_model();
      ready = true;
    } catch (const app::AppError& e) {
      message = "运行时无法读取模型：" + e.user_text();
    }
  }
  return {200,
          {{"installed", installed},
           {"ready", ready},
           {"message", message},
           {"model_path", app::platform::path_to_utf8(cutout::model_directory())},
           {"model_file", app::platform::path_to_utf8(file)},
           {"file_size_mb", size_mb},
           {"last_error", cutout::last_download_error()}}};
}

ApiResponse model_download(ApiRequest&) {
  const std::string status = cutout::model_status();
  if (status == "installed") return {200, {{"status", "already_installed"}}};
  if (status == "downloading") {
    return {200, {{"status", "downloading"}, {"progress", cutout::download_progress()}}};
  }
  const bool started = cutout::start_download([](const std::string& error) {
    app::log_line(error.empty() ? "[model] 模型下载完成" : "[model] 模型下载失败: " + error);
  });
  if (!started) {  // another request started one a moment ago
    return {200, {{"status", "downloading"}, {"progress", cutout::download_progress()}}};
  }
  return {200, {{"status", "started"}}};
}

ApiResponse model_download_progress(ApiRequest&) {
  const std::string status = cutout::model_status();
  double progress = 0.0;
  if (status == "downloading") progress = cutout::download_progress();
  if (status == "installed") progress = 1.0;
  // A failed download reads "not_installed" like one never started: its reason goes along.
  return {200,
          {{"status", status},
           {"progress", rounded(progress, 3)},
           {"last_error", cutout::last_download_error()}}};
}

ApiResponse model_open_dir(ApiRequest&) {
  const fs::path folder = cutout::model_directory();
  fs::create_directories(folder);
  app::open_in_explorer(folder);
  return {200, {{"status", "opened"}, {"path", app::platform::path_to_utf8(folder)}}};
}

}  // namespace server::routes
