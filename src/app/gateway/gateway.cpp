#include "app/gateway/gateway.h"

#include <cstdlib>

#include "app/common/error.h"
#include "app/common/text.h"
#include "app/common/version.h"

namespace app::gateway {
namespace {

std::string without_trailing_slashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::string setting(const char* env, const char* fallback) {
  const char* raw = std::getenv(env);
  std::string value = raw ? trim(raw) : std::string();
  return without_trailing_slashes(value.empty() ? std::string(fallback) : value);
}

}  // namespace

std::string default_gateway_base_url() {
  return without_trailing_slashes(ZELVOR_GATEWAY_BASE_URL_DEFAULT);
}
std::string default_direct_base_url() {
  return without_trailing_slashes(ZELVOR_DIRECT_BASE_URL_DEFAULT);
}
std::string gateway_base_url() {
  return setting(GATEWAY_BASE_URL_ENV, ZELVOR_GATEWAY_BASE_URL_DEFAULT);
}
std::string direct_base_url() {
  return setting(DIRECT_BASE_URL_ENV, ZELVOR_DIRECT_BASE_URL_DEFAULT);
}

std::string app_version() { return APP_VERSION; }
std::string user_agent() { return std::string("ZelvorEcommerce/") + APP_VERSION; }
std::string plugin_version() { return std::string("zelvor-ecommerce/") + APP_VERSION; }

providers::HeaderList session_headers(std::string_view session_token, std::string_view device_id) {
  return {{"Authorization", "Bearer " + std::string(session_token)},
          {HEADER_DEVICE_ID, std::string(device_id)},
          {HEADER_PLUGIN_VERSION, plugin_version()}};
}

providers::HeaderList build_request_headers(std::string_view route, std::string_view credential,
                                            std::string_view device_id) {
  std::string token = trim(credential);
  if (route == UNIFIED_ROUTE) {
    if (token.empty()) throw AppError(ErrorCode::kInvalidInput, "请先登录");
    return session_headers(token, trim(device_id));
  }
  if (token.empty()) throw AppError(ErrorCode::kInvalidInput, "请填写 API Key");
  return {{"Authorization", "Bearer " + token}};
}

bool _is_retryable_network_error(std::string_view message) {
  const std::string text = to_lower_ascii(message);
  if (text.find("网络错误") != std::string::npos) return true;
  for (const char* marker :
       {"eof occurred", "connection reset", "connection refused", "remote end closed"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool _is_retryable_network_error(const std::exception& error) {
  return _is_retryable_network_error(std::string_view(error.what()));
}

std::string url_host(std::string_view url) {
  std::string lower = to_lower_ascii(trim(url));
  std::string_view rest(lower);
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return {};
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool credentials_allowed_for(std::string_view url) {
  const std::string lower = to_lower_ascii(trim(url));
  if (!lower.starts_with("https://")) return false;
  const std::string host = url_host(lower);
  if (host.empty()) return false;
  return host == url_host(gateway_base_url()) || host == url_host(direct_base_url());
}

}  // namespace app::gateway
