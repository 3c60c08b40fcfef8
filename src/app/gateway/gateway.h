// The contract with the remote gateway: its two base addresses (deployment settings),
// the headers every call shares, the call paths, and which failures may be repeated on
// the other base address. Every area that calls the gateway takes these from here.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "app/providers/https.h"

namespace app::gateway {

// Deployment settings naming the base addresses; unset or blank means the build-time
// default (CMake cache variables of the same names).
inline constexpr const char* GATEWAY_BASE_URL_ENV = "ZELVOR_GATEWAY_BASE_URL";
inline constexpr const char* DIRECT_BASE_URL_ENV = "ZELVOR_DIRECT_BASE_URL";

// The gateway base address (account, update check; the fallback of generation, layer
// analysis and feedback), trimmed and without trailing "/". Read on every call.
std::string gateway_base_url();
// The direct base address (first try of generation, layer analysis and feedback; the
// only one of layer jobs and per-layer generation).
std::string direct_base_url();
// Build-time defaults of the two.
std::string default_gateway_base_url();
std::string default_direct_base_url();

// The product version the gateway is told (feedback, update check), e.g. "0.10.9".
std::string app_version();
// "ZelvorEcommerce/{version}": User-Agent of every gateway call.
std::string user_agent();
// "zelvor-ecommerce/{version}": X-Plugin-Version of authenticated calls.
std::string plugin_version();

// Header names of the contract.
inline constexpr const char* HEADER_DEVICE_ID = "X-Device-ID";
inline constexpr const char* HEADER_PLUGIN_VERSION = "X-Plugin-Version";
inline constexpr const char* HEADER_REQUEST_ID = "X-Request-ID";
inline constexpr const char* HEADER_ROUTE_OFFSET = "X-Route-Offset";

// Authorization "Bearer {token}", X-Device-ID and X-Plugin-Version, in this order. The
// token is sent as given (callers trim and check it).
providers::HeaderList session_headers(std::string_view session_token, std::string_view device_id);

// Route name of the remote gateway; every back-end call uses it.
inline constexpr std::string_view UNIFIED_ROUTE = "统一入口";

// Headers of an authenticated call. For the unified route the trimmed session token becomes
// "Authorization: Bearer …" with X-Device-ID and X-Plugin-Version (throws "请先登录"
// when blank); for any other route only Authorization (throws "请填写 API Key"); both
// throw AppError(kInvalidInput).
providers::HeaderList build_request_headers(std::string_view route, std::string_view credential,
                                            std::string_view device_id = {});

// Call paths (GET paths without their query).
inline constexpr const char* PATH_LOGIN = "/v1/auth/login";
inline constexpr const char* PATH_REGISTER = "/v1/auth/register";
inline constexpr const char* PATH_REGISTER_CODE = "/v1/auth/register-code";
inline constexpr const char* PATH_PASSWORD_RESET_REQUEST = "/v1/auth/password-reset/request";
inline constexpr const char* PATH_PASSWORD_RESET_CONFIRM = "/v1/auth/password-reset/confirm";
inline constexpr const char* PATH_ME = "/v1/auth/me";
inline constexpr const char* PATH_FEEDBACK = "/v1/feedback";
inline constexpr const char* PATH_UPDATE_CHECK =
    "/api/v1/updates/check";  // ?platform=&current_version=
inline constexpr const char* PATH_IMAGE_GENERATIONS = "/v1/images/generations";
inline constexpr const char* PATH_IMAGE_EDITS = "/v1/images/edits";
inline constexpr const char* PATH_TASK_STATUS = "/v1/skills/task-status";  // ?task_id=
inline constexpr const char* PATH_LAYER_ANALYZE = "/v1/layers/analyze";
inline constexpr const char* PATH_LAYER_JOBS = "/v1/layers/jobs";  // GET: + "/" + job id

// Whether a failure may be sent again to the gateway base address after the direct one
// failed: its message, lower-cased, holds "网络错误" or one of "eof occurred",
// "connection reset", "connection refused", "remote end closed". Only the text is read,
// so what passes follows from each client's wording: the image client never words a
// time-out or an HTTP failure so (a generation that timed out may already be charged).
bool _is_retryable_network_error(std::string_view message);
bool _is_retryable_network_error(const std::exception& error);

// Whether credentials (session token, device id) may go with a request to `url`: only
// to an https URL whose host is the host of the gateway or the direct base address.
bool credentials_allowed_for(std::string_view url);

// The host of an http(s) URL, lower-cased, without user info, port or brackets; empty
// when the text is not such a URL.
std::string url_host(std::string_view url);

}  // namespace app::gateway
