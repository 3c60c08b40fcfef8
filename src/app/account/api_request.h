// One JSON request to the remote gateway, with verified TLS and the fixed failure texts
// users see. Used by the account calls, feedback, the update check and layer analysis.
// Blocking; safe from any number of threads. Never logs.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/providers/https.h"

namespace app::account {

// The one failure kind of api_request; what() is the user's text:
//  - HTTP error status, JSON object body: its "error", else its "message", else the body
//  - HTTP error status, other body: "HTTP {status}: {first 200 characters of the body}"
//  - TLS failure (certificate not trusted, handshake) or a URL that is not https:
//    "SSL 连接失败，请检查网络"
//  - any other network failure or time-out: "网络错误：{reason}"
//  - a 2xx answer that is not JSON: "网关返回的内容无法解析：{first 200 characters}"
class ApiError : public std::runtime_error {
 public:
  ApiError(std::string text, int status,
           std::optional<providers::TransportErrorKind> transport = std::nullopt)
      : std::runtime_error(std::move(text)), status_(status), transport_(transport) {}
  // The HTTP status of the answer, 0 when none arrived.
  int status() const { return status_; }
  // The kind of transport failure, when the request got no answer.
  std::optional<providers::TransportErrorKind> transport() const { return transport_; }
  // A secret-free line for traces ("gateway HTTP 401", "gateway transport failure",
  // "gateway answer unusable"); never the gateway's own text, which may echo what was sent.
  std::string trace_detail() const {
    if (transport_) return "gateway transport failure";
    return status_ ? "gateway HTTP " + std::to_string(status_) : "gateway answer unusable";
  }

 private:
  int status_;
  std::optional<providers::TransportErrorKind> transport_;
};

inline constexpr const char* TLS_FAILURE_TEXT = "SSL 连接失败，请检查网络";

struct ApiCall {
  std::string method = "GET";
  std::string url;  // https only
  // Sent as JSON; null or an empty object sends no body.
  nlohmann::json body;
  // Sent after Content-Type and User-Agent.
  providers::HeaderList headers;
  // Whole seconds, at least 1 (fractions are dropped).
  double timeout_seconds = 30;
};

// Sends `call` with "Content-Type: application/json" (also on GET) and "User-Agent:
// ZelvorEcommerce/{version}", and returns the 2xx answer's JSON as it is (an empty
// body reads as an empty object). Throws ApiError.
nlohmann::json api_request(const ApiCall& call);

}  // namespace app::account
