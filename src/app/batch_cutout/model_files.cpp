// Where the model file lives and what state it is in.
#include <mutex>
#include <system_error>

#include "app/batch_cutout/batch_cutout.h"
#include "app/batch_cutout/detail/state.h"
#include "app/common/app_data.h"
#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/platform/paths.h"

#ifndef CUTOUT_MODEL_MIRROR_HOST
#define CUTOUT_MODEL_MIRROR_HOST "hf-mirror.com"
#endif
#ifndef CUTOUT_MODEL_HUB_HOST
#define CUTOUT_MODEL_HUB_HOST "huggingface.co"
#endif
#ifndef CUTOUT_MODEL_SHA256
#define CUTOUT_MODEL_SHA256 ""
#endif
#ifndef CUTOUT_MODEL_SIZE
#define CUTOUT_MODEL_SIZE ""
#endif

namespace app::batch_cutout {
namespace fs = std::filesystem;

namespace {

constexpr const char* kModelUrlPath = "/onnx-community/BiRefNet-ONNX/resolve/main/onnx/model.onnx";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string env_text(const char* name) { return trim(platform::env_utf8(name).value_or("")); }

}  // namespace

fs::path model_dir() { return app_data_dir() / "models"; }

fs::path release_model_dir() { return release_data_dir() / "models"; }

fs::path model_path() {
  const fs::path primary = model_dir();
  const fs::path release = release_model_dir();
  std::vector<fs::path> folders{primary};
  if (release.lexically_normal() != primary.lexically_normal()) {
    folders.push_back(release);
  }
  for (const fs::path& folder : folders) {
    for (const char* name : ACCEPTED_MODEL_FILENAMES) {
      const fs::path file = folder / platform::path_from_utf8(name);
      if (is_file(file)) return file;
    }
  }
  return primary / MODEL_FILENAME;
}

fs::path model_directory() {
  fs::path p = model_path();
  return is_file(p) ? p.parent_path() : model_dir();
}

std::string model_status() {
  if (detail::download_state().active.load()) return "downloading";
  return is_file(model_path()) ? "installed" : "not_installed";
}

int model_file_size_mb() { return MODEL_EXPECTED_SIZE_MB; }

double download_progress() { return detail::download_state().progress.load(); }

std::vector<std::string> model_urls() {
  std::string setting = env_text(MODEL_URLS_ENV);
  if (setting.empty()) {
    return {std::string("https://") + CUTOUT_MODEL_MIRROR_HOST + kModelUrlPath,
            std::string("https://") + CUTOUT_MODEL_HUB_HOST + kModelUrlPath};
  }
  std::vector<std::string> urls;
  size_t start = 0;
  while (start <= setting.size()) {
    size_t comma = setting.find(',', start);
    if (comma == std::string::npos) comma = setting.size();
    std::string url = trim(std::string_view(setting).substr(start, comma - start));
    if (!url.empty()) urls.push_back(url);
    start = comma + 1;
  }
  return urls;
}

std::string expected_model_sha256() {
  std::string setting = env_text(MODEL_SHA256_ENV);
  if (setting.empty()) setting = trim(CUTOUT_MODEL_SHA256);
  return to_lower_ascii(setting.empty() ? std::string(PUBLISHED_MODEL_SHA256) : setting);
}

uint64_t expected_model_size() {
  auto bytes = [](const std::string& text) -> uint64_t {
    long long n = 0;
    return parse_int(text, n) && n > 0 ? static_cast<uint64_t>(n) : 0;
  };
  if (std::string setting = env_text(MODEL_SIZE_ENV); !setting.empty()) return bytes(setting);
  if (!env_text(MODEL_SHA256_ENV).empty()) return 0;
  if (!trim(CUTOUT_MODEL_SHA256).empty()) return bytes(trim(CUTOUT_MODEL_SIZE));
  return PUBLISHED_MODEL_BYTES;
}

std::string last_download_error() {
  detail::DownloadState& state = detail::download_state();
  std::lock_guard lock(state.mutex);
  return state.last_error;
}

}  // namespace app::batch_cutout
