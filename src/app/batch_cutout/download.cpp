// The model download: single-flight, streamed through a ".part" file (continued with a
// Range request after a cut transfer), capped at and checked against the expected size,
// then against the expected SHA-256 digest of the whole file before it takes the
// model's name.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "app/batch_cutout/batch_cutout.h"
#include "app/batch_cutout/detail/state.h"
#include "app/common/error.h"
#include "app/common/sha256.h"
#include "app/common/text.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"
#include "app/providers/https.h"

namespace app::batch_cutout {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUserAgent = "ZelvorEcommerce/0.10.9";
// The whole transfer of ~1 GB may take long; stalls are caught by the idle time-out.
constexpr double kWholeTransferSeconds = 24 * 3600;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

[[noreturn]] void write_failure(const fs::path& part, const std::string& reason) {
  throw AppError(ErrorCode::kInternal,
                 "无法写入模型文件 " + platform::path_to_utf8(part) + "：" + reason);
}

// The model file is not the size it must be: nothing more is read of it.
class SizeMismatch : public AppError {
 public:
  SizeMismatch(uint64_t expected, const std::string& actual)
      : AppError(ErrorCode::kUpstream, "模型文件大小不符。\n期望: " + std::to_string(expected) +
                                           " 字节\n实际: " + actual) {}
};

// The partial file of an earlier cut transfer: its size and the digest state over it.
// Empty when there is none, or when it cannot be a prefix of the expected file.
struct Prefix {
  uint64_t bytes = 0;
  std::unique_ptr<Sha256> digest = std::make_unique<Sha256>();
};

Prefix read_prefix(const fs::path& part, uint64_t expected_size) {
  Prefix prefix;
  std::error_code ec;
  const uint64_t size = fs::is_regular_file(part, ec) ? fs::file_size(part, ec) : 0;
  if (ec || size == 0 || (expected_size > 0 && size >= expected_size)) {
    remove_quietly(part);
    return prefix;
  }
  std::unique_ptr<std::FILE, FileCloser> file(platform::open_c_stream(part, "rb"));
  if (!file) {
    remove_quietly(part);
    return prefix;
  }
  std::string buffer(DOWNLOAD_CHUNK_BYTES, '\0');
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    prefix.digest->update(std::string_view(buffer).substr(0, n));
    prefix.bytes += n;
    if (n < buffer.size()) break;
  }
  if (std::ferror(file.get()) || prefix.bytes != size) {
    remove_quietly(part);
    return Prefix{};
  }
  return prefix;
}

// The first number of "bytes {first}-{last}/{total}"; -1 when the header is not so.
long long content_range_start(const std::string& value) {
  std::string_view v(value);
  if (!v.starts_with("bytes ")) return -1;
  v.remove_prefix(6);
  long long first = 0;
  return parse_int(v.substr(0, v.find('-')), first) ? first : -1;
}

enum class Fetch {
  kDone,     // the whole file is in `part` and fed to the digest
  kRefused,  // the address gave no usable answer (`failure` says why); try the next
  kRestart,  // the host would not continue the partial file; try again from zero
};

// One attempt at one address, continuing `prefix` when it holds bytes. Throws when
// the address answered and the transfer then failed.
Fetch fetch_into(const std::string& url, const fs::path& part, Prefix& prefix,
                 uint64_t expected_size, const std::function<void(double)>& on_progress,
                 std::string& failure) {
  std::unique_ptr<std::FILE, FileCloser> file;
  bool answered = false;
  bool restart = false;
  uint64_t total = 0;
  uint64_t received = 0;
  std::string buffer;
  buffer.reserve(DOWNLOAD_CHUNK_BYTES);
  std::string write_error;
  std::optional<SizeMismatch> wrong_size;
  auto& progress = detail::download_state().progress;

  auto flush = [&](size_t n) {
    if (std::fwrite(buffer.data(), 1, n, file.get()) != n) {
      write_error = std::strerror(errno);
      return false;
    }
    prefix.digest->update(std::string_view(buffer).substr(0, n));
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
  if (prefix.bytes > 0)
    request.headers.emplace_back("Range", "bytes=" + std::to_string(prefix.bytes) + "-");
  request.timeout_seconds = kWholeTransferSeconds;
  request.connect_timeout_seconds = DOWNLOAD_TIMEOUT_SECONDS;
  request.idle_timeout_seconds = DOWNLOAD_TIMEOUT_SECONDS;
  request.follow_redirects = true;  // the hub answers with a redirect to its file store
  request.on_response = [&](int status, const providers::HeaderList& headers) {
    uint64_t length = 0;
    std::string range;
    for (const auto& [name, value] : headers) {
      if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
      if (name == "content-range") range = value;
    }
    const bool resumed = prefix.bytes > 0 && status == 206;
    if (prefix.bytes > 0 &&
        (status == 416 ||
         (resumed && content_range_start(range) != static_cast<long long>(prefix.bytes)))) {
      restart = true;
      return false;
    }
    if (status < 200 || status >= 300) {
      failure = "HTTP " + std::to_string(status);
      return false;
    }
    if (!resumed && prefix.bytes > 0) prefix = Prefix{};  // a whole file: start over
    received = prefix.bytes;
    total = length > 0 ? prefix.bytes + length : 0;
    if (expected_size > 0 && total > 0 && total != expected_size) {
      wrong_size.emplace(expected_size, std::to_string(total) + " 字节");
      return false;
    }
    file.reset(platform::open_c_stream(part, resumed ? "ab" : "wb"));
    if (!file) {
      write_error = std::strerror(errno);
      return false;
    }
    answered = true;
    return true;
  };
  // Nothing may unwind through the transfer library: a throw is kept and rethrown.
  std::exception_ptr thrown;
  request.on_body = [&](std::string_view chunk) {
    try {
      if (expected_size > 0 && received + buffer.size() + chunk.size() > expected_size) {
        wrong_size.emplace(expected_size, "超过 " + std::to_string(expected_size) + " 字节");
        return false;
      }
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
    if (wrong_size) throw *wrong_size;
    if (restart) return Fetch::kRestart;
    if (!write_error.empty()) write_failure(part, write_error);
    if (!answered) {
      if (failure.empty()) failure = e.what();
      return Fetch::kRefused;
    }
    // What arrived stays in the partial file, for the next attempt to continue.
    if (!buffer.empty()) flush(buffer.size());
    throw AppError(ErrorCode::kUpstream, std::string("模型下载中断：") + e.what());
  }
  if (!answered) return Fetch::kRefused;  // an empty answer with an error status
  if (!buffer.empty() && !flush(buffer.size())) write_failure(part, write_error);
  if (!platform::sync_c_stream(file.get())) {
    write_failure(part, std::strerror(errno));
  }
  if (expected_size > 0 && received != expected_size) {
    throw SizeMismatch(expected_size, std::to_string(received) + " 字节");
  }
  return Fetch::kDone;
}

// Marks a download active unless one is; false when one already runs.
bool claim_download() {
  detail::DownloadState& state = detail::download_state();
  std::lock_guard lock(state.mutex);
  if (state.active.load()) return false;
  state.active.store(true);
  state.progress.store(0.0);
  state.last_error.clear();
  return true;
}

// The transfer of a claimed download; the claim ends with it, however it ends.
void run_claimed_download(const std::function<void(double)>& on_progress) {
  detail::DownloadState& state = detail::download_state();
  std::string error;
  struct ClearActive {
    detail::DownloadState& state;
    std::string& error;
    ~ClearActive() {
      std::lock_guard lock(state.mutex);
      state.last_error = error;
      state.active.store(false);
    }
  } clear{state, error};

  // Downloads always land in MODEL_DIR under the name the model is then found by.
  const fs::path target = model_dir() / MODEL_FILENAME;
  fs::path part = target;
  part.replace_extension(".onnx.part");
  bool keep_part = false;
  try {
    const std::string expected = expected_model_sha256();
    if (expected.size() != 64) {
      throw AppError(
          ErrorCode::kInternal,
          std::string("未配置模型文件的 SHA-256 校验值，无法校验下载（") + MODEL_SHA256_ENV + "）");
    }
    const uint64_t expected_size = expected_model_size();
    std::error_code ec;
    fs::create_directories(model_dir(), ec);
    if (ec) {
      throw AppError(
          ErrorCode::kInternal,
          "无法创建模型目录 " + platform::path_to_utf8(model_dir()) + "：" + ec.message());
    }

    std::string last_failure = "没有可用的下载地址";
    bool done = false;
    Prefix prefix = read_prefix(part, expected_size);
    for (const std::string& url : model_urls()) {
      std::string failure;
      Fetch fetched = Fetch::kRefused;
      try {
        fetched = fetch_into(url, part, prefix, expected_size, on_progress, failure);
        if (fetched == Fetch::kRestart) {
          prefix = Prefix{};
          fetched = fetch_into(url, part, prefix, expected_size, on_progress, failure);
        }
      } catch (const SizeMismatch&) {
        throw;
      } catch (const AppError& e) {
        // A cut transfer keeps what arrived: the next download continues from there.
        keep_part = e.user_text().starts_with("模型下载中断：");
        throw;
      }
      if (fetched == Fetch::kDone) {
        done = true;
        break;
      }
      last_failure = failure.empty() ? "HTTP 416" : failure;
    }
    if (!done) {
      keep_part = prefix.bytes > 0;  // an unreachable host spoils nothing of it
      throw AppError(ErrorCode::kUpstream,
                     "所有下载地址均失败，请检查网络连接。\n最后错误：" + last_failure);
    }
    const std::string actual = prefix.digest->hex_digest();
    if (actual != expected) {
      throw AppError(ErrorCode::kInternal, "模型文件校验失败。\n期望: " + expected.substr(0, 16) +
                                               "...\n实际: " + actual.substr(0, 16) + "...");
    }
    fs::rename(part, target, ec);
    if (ec) {
      throw AppError(ErrorCode::kInternal,
                     "无法保存模型文件 " + platform::path_to_utf8(target) + "：" + ec.message());
    }
  } catch (const AppError& e) {
    if (!keep_part) remove_quietly(part);
    error = e.user_text();
    throw;
  } catch (const std::exception& e) {
    remove_quietly(part);
    error = e.what();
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
