#include "app/providers/https.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/platform/paths.h"
#include "app/platform/socket.h"
#include "app/providers/detail/curl_library.h"

namespace app::providers {
namespace {

constexpr long long kMaxReservedBody = 256ll << 20;

struct Transfer {
  const HttpsRequest* request = nullptr;
  const detail::CurlApi* api = nullptr;
  CURL* handle = nullptr;
  HttpsResponse response;
  bool aborted = false;
  bool response_announced = false;
};

// Hands the final response's status and headers to on_response once; false aborts.
bool announce_response(Transfer* t) {
  if (t->response_announced || !t->request->on_response) return true;
  t->response_announced = true;
  long status = 0;
  t->api->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  return t->request->on_response(static_cast<int>(status), t->response.headers);
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!announce_response(t)) {
    t->aborted = true;
    return 0;
  }
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(data, n))) {
      t->aborted = true;
      return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (redirect or 100-continue) starts
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(to_lower_ascii(trim(line.substr(0, colon))),
                                     trim(line.substr(colon + 1)));
    // A declared length lets a large body (megabytes of Base64 images) arrive into one
    // allocation instead of a chain of doubling copies; the claim is capped, not trusted.
    const auto& [name, value] = t->response.headers.back();
    long long length = 0;
    if (name == "content-length" && !t->request->on_body && parse_int(value, length) &&
        length > 0) {
      t->response.body.reserve(static_cast<size_t>(std::min(length, kMaxReservedBody)));
    }
  }
  return n;
}

TransportErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorKind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return TransportErrorKind::kTls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY:
      return TransportErrorKind::kSetup;
    default:
      return TransportErrorKind::kNetwork;
  }
}

long to_ms(double seconds) {
  if (!(seconds > 0)) return 1;
  double ms = std::ceil(seconds * 1000.0);
  return ms > 2e9 ? 2000000000L : std::max(1L, static_cast<long>(ms));
}

struct CurlDeleter {
  decltype(detail::CurlApi::easy_cleanup) cleanup;
  void operator()(CURL* c) const { cleanup(c); }
};
struct SlistDeleter {
  decltype(detail::CurlApi::slist_free_all) free_all;
  void operator()(curl_slist* l) const { free_all(l); }
};

}  // namespace

std::optional<std::filesystem::path> ca_bundle_path() {
  if (auto env = platform::env_utf8(CA_BUNDLE_ENV); env && !env->empty())
    return platform::path_from_utf8(*env);
  if (auto dir = executable_dir()) {
    auto candidate = *dir / CA_BUNDLE_FILE_NAME;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

TlsContext ssl_context() { return TlsContext{ca_bundle_path()}; }

std::string tls_backend_version() {
  const curl_version_info_data* info = detail::curl_api().version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL) || !info->ssl_version) return {};
  return info->ssl_version;
}

std::string HttpsResponse::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return {};
}

HttpsResponse https_request(const HttpsRequest& request) {
  const detail::CurlApi& api = detail::curl_api();
  std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init(), CurlDeleter{api.easy_cleanup});
  if (!curl) throw TransportError(TransportErrorKind::kSetup, "curl_easy_init failed", false);
  CURL* h = curl.get();

  Transfer transfer;
  transfer.request = &request;
  transfer.api = &api;
  transfer.handle = h;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  api.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  // Verification is never turned off; only the trust store varies.
  const TlsContext tls = ssl_context();
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca_file;
  if (tls.ca_bundle) {
    ca_file = tls.ca_bundle->string();
    api.easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    api.easy_setopt(h, CURLOPT_CAPATH, nullptr);  // the bundle replaces the system folder
  } else {
#if defined(_WIN32) || defined(__APPLE__)
    api.easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }

  api.easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(request.timeout_seconds));
  double connect = request.connect_timeout_seconds > 0 ? request.connect_timeout_seconds
                                                       : request.timeout_seconds;
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(std::min(connect, request.timeout_seconds)));
  if (request.idle_timeout_seconds > 0) {
    // Below 1 byte/s for the whole period counts as stalled.
    api.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                    std::max(1L, static_cast<long>(std::ceil(request.idle_timeout_seconds))));
  }
  if (request.bypass_proxy) api.easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (request.follow_redirects) {
    api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  }

  const std::string method = request.method.empty() ? "GET" : request.method;
  if (method == "GET") {
    api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    api.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST" || !request.body.empty()) {
      api.easy_setopt(h, CURLOPT_POST, 1L);
      api.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (method != "POST") api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list(nullptr, SlistDeleter{api.slist_free_all});
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (to_lower_ascii(name) == "expect") has_expect = true;
    // "Name:" alone would remove the header in curl; "Name;" sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = api.slist_append(header_list.get(), line.c_str());
    if (!next) throw TransportError(TransportErrorKind::kSetup, "out of memory", false);
    header_list.release();
    header_list.reset(next);
  }
  if (!has_expect) {
    // Large bodies go out at once instead of waiting for "100 Continue".
    curl_slist* next = api.slist_append(header_list.get(), "Expect:");
    if (next) {
      header_list.release();
      header_list.reset(next);
    }
  }
  api.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  CURLcode rc = api.easy_perform(h);
  if (rc != CURLE_OK) {
    curl_off_t connected_at = 0;
    api.easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &connected_at);
    curl_off_t tcp_at = 0;
    api.easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &tcp_at);
    bool plain = request.url.starts_with("http://");
    bool connected = plain ? tcp_at > 0 : connected_at > 0;
    if (transfer.aborted) {
      throw TransportError(TransportErrorKind::kAborted, "transfer stopped by the receiver",
                           connected);
    }
    std::string reason = error_buffer[0] ? std::string(error_buffer) : api.easy_strerror(rc);
    // curl words a refused or reset connection generically; the system's own reason
    // ("Connection refused") is what callers that retry transport failures look for.
    long os_errno = 0;
    api.easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0) {
      // A Winsock number on Windows, which the C runtime's strerror does not know.
      std::string os_reason =
          app::platform::socket_error_code(static_cast<int>(os_errno)).message();
      if (reason.find(os_reason) == std::string::npos) reason += " (" + os_reason + ")";
    }
    throw TransportError(classify(rc), reason, connected);
  }
  if (!announce_response(&transfer)) {
    throw TransportError(TransportErrorKind::kAborted, "transfer stopped by the receiver", true);
  }
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace app::providers
