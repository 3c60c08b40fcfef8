#include "app/providers/chat.h"

#include <algorithm>

#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/utf8.h"
#include "app/providers/https.h"

namespace app::providers {
namespace {

// Replaces every occurrence of the key by its redacted form, so a provider that echoes
// the credential in an error body cannot leak it into a message. Keys shorter than 8
// characters are left alone: replacing them would garble the text around them.
std::string scrub(std::string text, const std::optional<std::string>& key) {
  if (!key || key->size() < 8) return text;
  return replace_all(std::move(text), *key, redact_key(key));
}

std::string error_detail(const nlohmann::json& body, const std::string& raw) {
  if (body.is_object()) {
    for (const char* name : {"error", "message"}) {
      auto it = body.find(name);
      if (it == body.end() || it->is_null()) continue;
      if (it->is_string()) {
        if (!it->get<std::string>().empty()) return it->get<std::string>();
        continue;
      }
      // OpenAI-style {"error": {"message": ...}}
      if (it->is_object() && it->contains("message") && (*it)["message"].is_string()) {
        return (*it)["message"].get<std::string>();
      }
      return dump_json(*it);
    }
  }
  return app::utf8_prefix(raw, 200);
}

std::optional<std::string> answer_text(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end()) return std::nullopt;
  if (content->is_null()) return std::string();
  if (content->is_string()) return trim(content->get<std::string>());
  if (content->is_array()) {
    std::string joined;
    for (const auto& part : *content) {
      if (part.is_object() && part.contains("text") && part["text"].is_string()) {
        joined += part["text"].get<std::string>();
      }
    }
    return trim(joined);
  }
  return std::nullopt;
}

}  // namespace

ChatError::ChatError(ChatErrorKind kind, ErrorCode code, std::string text, int http_status,
                     std::string body)
    : AppError(code, std::move(text)),
      kind_(kind),
      http_status_(http_status),
      body_(std::move(body)) {}

std::string _normalize_url(std::string_view base) {
  std::string url = trim(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) throw AppError(ErrorCode::kInvalidInput, "模型地址为空");
  if (url.ends_with("/chat/completions")) return url;
  if (url.ends_with("/v1")) return url + "/chat/completions";
  return url + "/v1/chat/completions";
}

ChatEndpoint chat_endpoint(const Provider& provider) {
  return ChatEndpoint{provider.id, _normalize_url(provider.base_url), provider.api_key};
}

ChatEndpoint chat_endpoint(const nlohmann::json& registry_entry) {
  return chat_endpoint(provider_from_entry(registry_entry));
}

std::string chat_complete(const ChatEndpoint& endpoint, const nlohmann::json& messages,
                          const ChatOptions& options) {
  const std::string& id = endpoint.model_id;
  std::optional<std::string> key;
  if (endpoint.api_key) {
    std::string k = trim(*endpoint.api_key);
    if (!k.empty()) key = k;
  }
  if (trim(endpoint.url).empty()) throw AppError(ErrorCode::kInvalidInput, "模型地址为空");

  nlohmann::json body = {{"model", id}, {"messages", messages}};
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  if (options.temperature) body["temperature"] = *options.temperature;

  HttpsRequest request;
  request.method = "POST";
  request.url = trim(endpoint.url);
  request.headers.emplace_back("Content-Type", "application/json");
  if (key) request.headers.emplace_back("Authorization", "Bearer " + *key);
  request.body = dump_json(body);
  request.timeout_seconds = std::max(1.0, options.timeout_seconds);
  request.bypass_proxy = options.bypass_proxy;

  // The body is collected here, so that reading stops at the cap instead of holding
  // whatever a provider sends.
  std::string answer;
  bool too_large = false;
  request.on_body = [&](std::string_view chunk) {
    if (answer.size() + chunk.size() > CHAT_ANSWER_MAX_BYTES) {
      too_large = true;
      return false;
    }
    answer.append(chunk);
    return true;
  };

  HttpsResponse response;
  try {
    response = https_request(request);
    response.body = std::move(answer);
  } catch (const TransportError& e) {
    if (too_large)
      throw ChatError(ChatErrorKind::kBadAnswer, ErrorCode::kUpstream,
                      "模型 " + id + " 返回内容过大：超过 " +
                          std::to_string(CHAT_ANSWER_MAX_BYTES >> 20) + " MiB 上限",
                      0, {});
    std::string reason = scrub(e.what(), key);
    if (e.kind() == TransportErrorKind::kTls) {
      throw ChatError(ChatErrorKind::kTls, ErrorCode::kUpstream,
                      "模型 " + id + " SSL 错误：" + reason, 0, {});
    }
    ErrorCode code =
        e.kind() == TransportErrorKind::kTimeout ? ErrorCode::kTimeout : ErrorCode::kUpstream;
    throw ChatError(ChatErrorKind::kNetwork, code, "模型 " + id + " 网络错误：" + reason, 0, {});
  }

  nlohmann::json parsed = parse_json_or_discarded(response.body);
  if (!parsed.is_discarded() && (response.status >= 200 && response.status < 300)) {
    if (auto text = answer_text(parsed)) return *text;
  }
  const std::string raw = scrub(response.body, key);
  if (response.status < 200 || response.status >= 300) {
    std::string text;
    if (!parsed.is_discarded()) {
      text = "模型 " + id + " 请求失败：" + error_detail(parsed, raw);
    } else {
      text = "模型 " + id + " HTTP " + std::to_string(response.status) + ": " +
             app::utf8_prefix(raw, 200);
    }
    throw ChatError(ChatErrorKind::kHttp, ErrorCode::kUpstream, scrub(std::move(text), key),
                    response.status, raw);
  }
  std::string shown = parsed.is_discarded() ? raw : scrub(dump_json(parsed), key);
  throw ChatError(ChatErrorKind::kBadAnswer, ErrorCode::kUpstream,
                  "模型 " + id + " 返回结构异常：" + app::utf8_prefix(shown, 300), response.status,
                  raw);
}

}  // namespace app::providers
