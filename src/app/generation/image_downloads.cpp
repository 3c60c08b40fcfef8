// Result downloads of the image client: the two attempts per URL within the total time
// limit, and the saved result files.
#include "app/generation/image_client.h"

#include <algorithm>
#include <chrono>

#include "app/common/base64.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/ids.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/utf8.h"
#include "app/gateway/gateway.h"
#include "app/generation/detail/client_answers.h"
#include "app/generation/detail/client_support.h"

namespace app::generation {
namespace {

using detail::decoded_prefix;
using detail::kPngSignature;
using detail::set_header;
using detail::timed_out;
using detail::upstream;
using nlohmann::json;
using providers::HeaderList;
using providers::TransportError;
using providers::TransportErrorKind;

bool is_image_bytes(std::string_view body) {
  return body.starts_with(kPngSignature) || body.starts_with("\xFF\xD8\xFF") ||
         body.starts_with("RIFF");
}

// Nanoseconds since the epoch (result file names).
long long now_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- downloads -------------------------------------------------------------------------

std::string _download_failure_message(std::string_view detail, std::string_view host,
                                      std::string_view url) {
  const std::string limit = std::to_string(RESULT_DOWNLOAD_ATTEMPT_TIMEOUT_SECONDS);
  const std::string h(host);
  return "结果下载失败：" + std::string(detail.empty() ? "未收到图片数据" : detail) + "；图床 " +
         h + " 未在 " + limit + " 秒/次、" + std::to_string(RESULT_DOWNLOAD_DEADLINE_SECONDS) +
         " 秒总时限内返回图片。若这是新线路的图床域名，请把 " + h +
         " 加入网关的 IMAGE_RESULT_HOSTS 后重试。URL：" + std::string(url);
}

std::string ImageClient::_download(const std::string& url, const HeaderList& auth_headers) const {
  std::string host = url;
  if (auto scheme = url.find("://"); scheme != std::string::npos) {
    std::string rest = url.substr(scheme + 3);
    std::string netloc = rest.substr(0, rest.find_first_of("/?#"));
    if (!netloc.empty()) host = netloc;
  }
  const double deadline = clock_.monotonic() + RESULT_DOWNLOAD_DEADLINE_SECONDS;

  struct Attempt {
    HeaderList headers;
    bool follow_redirects;
  };
  std::vector<Attempt> attempts;
  // Credentials go only over https to the gateway's own hosts; any other result host
  // gets the plain browser-like attempt alone.
  if (gateway::credentials_allowed_for(url)) {
    HeaderList first = {{"Accept", "image/*"}, {"User-Agent", gateway::user_agent()}};
    for (const auto& [name, value] : auth_headers) set_header(first, name, value);
    attempts.push_back({std::move(first), false});  // a redirect must not carry them on
  }
  attempts.push_back({{{"Accept", "image/*"}, {"User-Agent", "Mozilla/5.0"}}, true});

  std::string detail;
  for (const Attempt& attempt : attempts) {
    const double remaining = deadline - clock_.monotonic();
    if (remaining <= 1) {
      if (detail.empty()) {
        detail = "下载总时限 " + std::to_string(RESULT_DOWNLOAD_DEADLINE_SECONDS) + " 秒已用尽";
      }
      break;
    }
    double limit = std::min<double>(remaining, RESULT_DOWNLOAD_ATTEMPT_TIMEOUT_SECONDS);
    if (timeout_ > 0) limit = std::min(limit, timeout_);

    providers::HttpsRequest request;
    request.url = url;
    request.headers = attempt.headers;
    request.timeout_seconds = limit;
    request.follow_redirects = attempt.follow_redirects;
    try {
      providers::HttpsResponse response = providers::https_request(request);
      std::string type = response.header("content-type");
      if (response.status < 200 || response.status >= 300) {
        detail = "HTTP " + std::to_string(response.status) +
                 "，Content-Type: " + (type.empty() ? "unknown" : type) + "，响应：" +
                 decoded_prefix(response.body, 180);
        continue;
      }
      if (to_lower_ascii(type).starts_with("image/") || is_image_bytes(response.body)) {
        return std::move(response.body);
      }
      detail = "HTTP " + std::to_string(response.status) +
               "，Content-Type: " + (type.empty() ? "unknown" : type) + "，响应：" +
               app::utf8_replace_invalid(std::string_view(response.body).substr(0, 180));
    } catch (const TransportError& e) {
      if (e.kind() == TransportErrorKind::kNetwork || e.kind() == TransportErrorKind::kTls ||
          e.kind() == TransportErrorKind::kSetup) {
        detail = std::string("网络错误：") + e.what();
      } else {
        detail = "下载超时（" + std::to_string(RESULT_DOWNLOAD_ATTEMPT_TIMEOUT_SECONDS) +
                 " 秒无响应）：" + e.what();
      }
    }
  }
  upstream(_download_failure_message(detail, host, url));
}

std::string result_suffix(std::string_view bytes) {
  if (bytes.starts_with(kPngSignature)) return ".png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return ".jpg";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return ".webp";
  }
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ".gif";
  return ".png";
}

std::vector<std::filesystem::path> ImageClient::download_results(
    const json& response, const std::filesystem::path& output_dir,
    const HeaderList& auth_headers) const {
  if (!response.is_object() || !response.contains("data") || !response["data"].is_array()) {
    upstream("接口没有返回图片结果");
  }
  std::filesystem::create_directories(output_dir);
  std::vector<std::filesystem::path> saved;
  const json& data = response["data"];
  for (size_t i = 0; i < data.size(); ++i) {
    const json& item = data[i];
    if (!item.is_object()) continue;
    // The Base64 text is read in place: it is most of the answer.
    auto b64_it = item.find("b64_json");
    std::string_view b64;
    std::string b64_other;
    if (b64_it != item.end() && b64_it->is_string()) {
      b64 = b64_it->get_ref<const std::string&>();
    } else if (b64_it != item.end() && !b64_it->is_null()) {
      b64_other = json_text(*b64_it);
      b64 = b64_other;
    }
    std::string url = json_text(item.value("url", json()));
    if (b64.empty() && url.empty()) continue;
    std::string bytes;
    if (!b64.empty()) {
      if (b64.starts_with("data:") && b64.find(',') != std::string_view::npos) {
        b64.remove_prefix(b64.find(',') + 1);
      }
      std::optional<std::string> decoded = base64_decode_strict(b64);
      if (!decoded) {  // maybe wrapped lines
        std::string compact(b64);
        compact.erase(std::remove_if(compact.begin(), compact.end(),
                                     [](char c) { return c == '\n' || c == '\r' || c == ' '; }),
                      compact.end());
        decoded = base64_decode_strict(compact);
      }
      if (!decoded) upstream("接口返回的图片数据无法解码（第 " + std::to_string(i + 1) + " 张）");
      bytes = std::move(*decoded);
    } else {
      bytes = _download(url, auth_headers);
    }
    const std::string name = "zelvor-ecommerce-" + std::to_string(now_ns()) + "-" + random_hex(8) +
                             "-" + std::to_string(i + 1) + result_suffix(bytes);
    const std::filesystem::path path = output_dir / name;
    atomic_write_text(path, bytes);
    saved.push_back(path);
  }
  if (saved.empty()) upstream("接口没有返回可保存的图片");
  return saved;
}

}  // namespace app::generation
