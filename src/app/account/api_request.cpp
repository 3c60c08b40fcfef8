#include "app/account/api_request.h"

#include <algorithm>
#include <string_view>

#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/utf8.h"
#include "app/gateway/gateway.h"

namespace app::account {
namespace {

using nlohmann::json;

constexpr size_t kSnippetChars = 200;

// A readable text for a field of an error body: strings as they are, a nested object's
// own "message" (the {"error": {"message": ...}} form), anything else as JSON text.
std::string field_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    if (auto m = v.find("message");
        m != v.end() && m->is_string() && !m->get<std::string>().empty())
      return m->get<std::string>();
  }
  return dump_json(v);
}

bool is_blank(const json& v) {
  return v.is_null() || (v.is_string() && trim(v.get<std::string>()).empty());
}

std::optional<json> parse_object(std::string_view text) {
  json parsed = parse_json_or_discarded(text);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string refusal_text(const providers::HttpsResponse& answer) {
  if (std::optional<json> body = parse_object(answer.body)) {
    for (const char* key : {"error", "message"}) {
      auto it = body->find(key);
      if (it != body->end() && !is_blank(*it)) return field_text(*it);
    }
    return answer.body;
  }
  return "HTTP " + std::to_string(answer.status) + ": " + utf8_prefix(answer.body, kSnippetChars);
}

}  // namespace

json api_request(const ApiCall& call) {
  // Passwords and session tokens travel in these requests: never without TLS.
  if (!to_lower_ascii(call.url).starts_with("https://"))
    throw ApiError(TLS_FAILURE_TEXT, 0, providers::TransportErrorKind::kTls);

  providers::HttpsRequest request;
  request.method = call.method;
  request.url = call.url;
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", gateway::user_agent()}};
  request.headers.insert(request.headers.end(), call.headers.begin(), call.headers.end());
  if (!call.body.is_null() && !(call.body.is_object() && call.body.empty()))
    request.body = dump_json(call.body);
  request.timeout_seconds = std::max(
      1.0, static_cast<double>(static_cast<long long>(std::min(call.timeout_seconds, 86400.0))));

  providers::HttpsResponse answer;
  try {
    answer = providers::https_request(request);
  } catch (const providers::TransportError& e) {
    if (e.kind() == providers::TransportErrorKind::kTls)
      throw ApiError(TLS_FAILURE_TEXT, 0, e.kind());
    throw ApiError(std::string("网络错误：") + e.what(), 0, e.kind());
  } catch (const AppError& e) {  // the network library could not be loaded
    throw ApiError(e.user_text(), 0, providers::TransportErrorKind::kSetup);
  }

  if (answer.status < 200 || answer.status > 299)
    throw ApiError(refusal_text(answer), answer.status);
  if (trim(answer.body).empty()) return json::object();
  json parsed = parse_json_or_discarded(answer.body);
  if (parsed.is_discarded())
    throw ApiError("网关返回的内容无法解析：" + utf8_prefix(answer.body, kSnippetChars),
                   answer.status);
  return parsed;
}

}  // namespace app::account
