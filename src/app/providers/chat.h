// The one client of OpenAI-compatible chat-completions endpoints: every call of the back
// end to a registry model (text, vision and speech) goes through chat_complete(). It
// builds the request, sends it over the verified TLS of https.h and extracts the answer
// text; failures are thrown as ChatError with texts that name the model and never show
// the API key other than redacted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/common/error.h"
#include "app/providers/registry.h"

namespace app::providers {

// Where a chat request goes.
struct ChatEndpoint {
  std::string model_id;                // sent as "model"
  std::string url;                     // full chat-completions address
  std::optional<std::string> api_key;  // bearer credential; absent or blank: no header
};

// The chat-completions address of a base address: trimmed, trailing "/" removed; kept when
// it ends with "/chat/completions", "/chat/completions" appended when it ends with "/v1",
// "/v1/chat/completions" appended otherwise. Throws AppError(kInvalidInput, "模型地址为空")
// for an empty address.
std::string _normalize_url(std::string_view base);

// Endpoint of a chosen provider or of a raw registry entry (address normalised as above).
ChatEndpoint chat_endpoint(const Provider& provider);
ChatEndpoint chat_endpoint(const nlohmann::json& registry_entry);

struct ChatOptions {
  double timeout_seconds = 90;              // at least 1
  std::optional<int> max_tokens = 2048;     // not sent when absent
  std::optional<double> temperature = 0.1;  // not sent when absent
  bool bypass_proxy = false;
};

enum class ChatErrorKind {
  kHttp,       // the provider answered with an error status
  kTls,        // the TLS set-up or handshake failed (certificate not trusted, no CA bundle)
  kNetwork,    // no answer: connection, transfer failure or time-out
  kBadAnswer,  // a success status without choices[0].message.content
};

// A failed chat call. user_text() is one of
//   "模型 {id} 请求失败：{detail}"  (error status, JSON body: its error / message)
//   "模型 {id} HTTP {status}: {first 200 characters}"  (error status, other body)
//   "模型 {id} SSL 错误：{reason}", "模型 {id} 网络错误：{reason}"
//   "模型 {id} 返回结构异常：{first 300 characters of the answer}"
//   "模型 {id} 返回内容过大：超过 8 MiB 上限"  (kBadAnswer, the transfer stopped there)
// Code kTimeout for time-outs, kUpstream otherwise.
class ChatError : public AppError {
 public:
  ChatError(ChatErrorKind kind, ErrorCode code, std::string text, int http_status,
            std::string body);
  ChatErrorKind kind() const { return kind_; }
  int http_status() const { return http_status_; }  // 0 without an HTTP answer
  // The answer body (key redacted) for kHttp and kBadAnswer, else empty.
  const std::string& body() const { return body_; }

 private:
  ChatErrorKind kind_;
  int http_status_;
  std::string body_;
};

// Largest answer body read from a provider; a real answer is a few KB.
inline constexpr size_t CHAT_ANSWER_MAX_BYTES = 8u << 20;

// POSTs {"model", "messages", "max_tokens", "temperature"} as UTF-8 JSON with
// "Content-Type: application/json" and "Authorization: Bearer {key}" when there is a
// key, and returns choices[0].message.content trimmed (empty for null; a list of parts
// gives its text parts joined). Throws ChatError as described above.
std::string chat_complete(const ChatEndpoint& endpoint, const nlohmann::json& messages,
                          const ChatOptions& options = {});

}  // namespace app::providers
