// The model download: single-flight, streamed through a ".part" file and checked
// against the expected SHA-256 digest before it takes the model's name.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "app/batch_cutout/batch_cutout.h"
#include "app/batch_cutout/detail/state.h"
#include "app/common/error.h"
#include "app/common/sha256.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"
#include "app/providers/https.h"

namespace app::batch_cutout {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUserAgent = "ZelvorEcommerce/0.10.9";
// The whole transfer of ~1 GB may take long; stalls are caught by the idle time-out.
constexpr double kWholeTransferSeconds = 24 * 3600;

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// One attempt at one address. Returns false (with `failure` set) when the address
// did not answer with a success status, so the next one may be tried; throws when
// it answered and the transfer then failed.
bool fetch_into(const std::string& url, const fs::path& part, Sha256& digest,
                const std::function<void(double)>& on_progress, std::string& failure) {
  std::error_code open_error;
  const platform::File file = platform::create_file(part, open_error);
  if (!file.is_open()) {
    throw AppError(ErrorCode::kInternal, "无法写入模型文件 " + platform::path_to_utf8(part) + "：" +
                                             open_error.message());
  }
  bool answered = false;
  uint64_t total = 0;
  uint64_t received = 0;
  std::string buffer;
  buffer.reserve(DOWNLOAD_CHUNK_BYTES);
  std::string write_error;
  auto& progress = detail::download_state().progress;

  auto flush = [&](size_t n) {
    if (std::error_code e = platform::write_all(file, std::string_view(buffer).substr(0, n))) {
      write_error = e.message();
      return false;
    }
    digest.update(std::string_view(buffer).substr(0, n));
    buffer.erase(0, n);
    received += n;
    if (total > 0) {
      double p = std::min(static_cast<double>(received) / static_cast<double>(total), 1.0);
      progress.store(p);
      if (on_progress) on_progress(p);
    }
    return true;
  };

  providers::HttpsRequest request;
  request.url = url;
  request.headers = {{"User-Agent", kUserAgent}};
  request.timeout_seconds = kWholeTransferSeconds;
  request.connect_timeout_seconds = DOWNLOAD_TIMEOUT_SECONDS;
  request.idle_timeout_seconds = DOWNLOAD_TIMEOUT_SECONDS;
  request.follow_redirects = true;  // the hub answers with a redirect to its file store
  request.on_response = [&](int status, const providers::HeaderList& headers) {
    if (status < 200 || status >= 300) {
      failure = "HTTP " + std::to_string(status);
      return false;
    }
    answered = true;
    for (const auto& [name, value] : headers) {
      if (name == "content-length") total = std::strtoull(value.c_str(), nullptr, 10);
    }
    return true;
  };
  // Nothing may unwind through the transfer library: a throw is kept and rethrown.
  std::exception_ptr thrown;
  request.on_body = [&](std::string_view chunk) {
    try {
      buffer.append(chunk);
      while (buffer.size() >= DOWNLOAD_CHUNK_BYTES) {
        if (!flush(DOWNLOAD_CHUNK_BYTES)) return false;
      }
      return true;
    } catch (...) {
      thrown = std::current_exception();
      return false;
    }
  };

  try {
    providers::https_request(request);
  } catch (const providers::TransportError& e) {
    if (thrown) std::rethrow_exception(thrown);
    if (!answered) {
      if (failure.empty()) failure = e.what();
      return false;
    }
    if (!write_error.empty()) {
      throw AppError(ErrorCode::kInternal,
                     "无法写入模型文件 " + platform::path_to_utf8(part) + "：" + write_error);
    }
    throw AppError(ErrorCode::kUpstream, std::string("模型下载中断：") + e.what());
  }
  if (!answered) return false;  // an empty answer with an error status
  if (!buffer.empty() && !flush(buffer.size())) {
    throw AppError(ErrorCode::kInternal,
                   "无法写入模型文件 " + platform::path_to_utf8(part) + "：" + write_error);
  }
  if (std::error_code e = platform::sync_file(file)) {
    throw AppError(ErrorCode::kInternal,
                   "无法写入模型文件 " + platform::path_to_utf8(part) + "：" + e.message());
  }
  return true;
}

// Marks a download active unless one is; false when one already runs.
bool claim_download() {
  detail::DownloadState& state = detail::download_state();
  std::lock_guard lock(state.mutex);
  if (state.active.load()) return false;
  state.active.store(true);
  state.progress.store(0.0);
  return true;
}

// The transfer of a claimed download; the claim ends with it, however it ends.
void run_claimed_download(const std::function<void(double)>& on_progress) {
  detail::DownloadState& state = detail::download_state();
  struct ClearActive {
    detail::DownloadState& state;
    ~ClearActive() {
      std::lock_guard lock(state.mutex);
      state.active.store(false);
    }
  } clear{state};

  // Downloads always land in MODEL_DIR under the name the model is then found by.
  const fs::path target = model_dir() / MODEL_FILENAME;
  fs::path part = target;
  part.replace_extension(".onnx.part");
  try {
    const std::string expected = expected_model_sha256();
    if (expected.size() != 64) {
      throw AppError(
          ErrorCode::kInternal,
          std::string("未配置模型文件的 SHA-256 校验值，无法校验下载（") + MODEL_SHA256_ENV + "）");
    }
    std::error_code ec;
    fs::create_directories(model_dir(), ec);
    if (ec) {
      throw AppError(ErrorCode::kInternal,
                     "无法创建模型目录 " + model_dir().string() + "：" + ec.message());
    }

    std::string last_failure = "没有可用的下载地址";
    bool done = false;
    std::unique_ptr<Sha256> digest;
    for (const std::string& url : model_urls()) {
      digest = std::make_unique<Sha256>();
      std::string failure;
      if (fetch_into(url, part, *digest, on_progress, failure)) {
        done = true;
        break;
      }
      last_failure = failure;
    }
    if (!done) {
      throw AppError(ErrorCode::kUpstream,
                     "所有下载地址均失败，请检查网络连接。\n最后错误：" + last_failure);
    }
    const std::string actual = digest->hex_digest();
    if (actual != expected) {
      throw AppError(ErrorCode::kInternal, "模型文件校验失败。\n期望: " + expected.substr(0, 16) +
                                               "...\n实际: " + actual.substr(0, 16) + "...");
    }
    fs::rename(part, target, ec);
    if (ec) {
      throw AppError(ErrorCode::kInternal,
                     "无法保存模型文件 " + target.string() + "：" + ec.message());
    }
  } catch (...) {
    remove_quietly(part);
    throw;
  }
  state.progress.store(1.0);
  if (on_progress) on_progress(1.0);
}

}  // namespace

void download_model(const std::function<void(double)>& on_progress) {
  if (claim_download()) run_claimed_download(on_progress);
}

bool start_download(std::function<void(const std::string& error)> on_end) {
  if (!claim_download()) return false;
  std::thread([on_end = std::move(on_end)] {
    std::string error;
    try {
      run_claimed_download({});
    } catch (const AppError& e) {
      error = e.user_text();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (on_end) on_end(error);
  }).detach();
  return true;
}

}  // namespace app::batch_cutout
