// The image client's calls: JSON requests to the gateway, their answers decoded, media
// answers resolved (reference tasks polled) and the generation call.
#include "app/generation/image_client.h"

#include <algorithm>
#include <cmath>
#include <set>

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
#include "app/generation/detail/fast_json.h"
#include "app/generation/multipart.h"
#include "app/generation/reference_encoding.h"
#include "app/platform/paths.h"

namespace app::generation {
namespace {

using detail::decoded_prefix;
using detail::set_header;
using detail::timed_out;
using detail::upstream;
using nlohmann::json;
using providers::HeaderList;
using providers::TransportError;
using providers::TransportErrorKind;

std::string header_value(const HeaderList& headers, std::string_view name) {
  const std::string lower = to_lower_ascii(name);
  for (const auto& [n, v] : headers) {
    if (to_lower_ascii(n) == lower) return v;
  }
  return {};
}

std::string or_dash(std::string text) { return text.empty() ? "-" : text; }

bool is_http_url(const json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  return s.starts_with("http://") || s.starts_with("https://");
}

void report(const ProgressCallback& progress, long long done, long long total) {
  if (!progress) return;
  try {
    progress(done, total);
  } catch (...) {  // a failing progress sink never stops the wait
  }
}

}  // namespace

ImageClient::ImageClient(std::string api_base, double timeout, const Clock& clock)
    : api_base_(std::move(api_base)), timeout_(timeout), clock_(clock) {
  while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
}

// ---- JSON calls ------------------------------------------------------------------------

json ImageClient::_post_json(const std::string& endpoint, const json& payload,
                             const std::string& credential, const HeaderList& extra_headers) const {
  return _post_bytes(endpoint, dump_json(payload), "application/json", credential, extra_headers);
}

json ImageClient::_post_bytes(const std::string& endpoint, const std::string& body,
                              const std::string& content_type, const std::string& credential,
                              const HeaderList& extra_headers) const {
  providers::HttpsRequest request;
  request.method = "POST";
  request.url = api_base_ + endpoint;
  request.body = body;
  request.timeout_seconds = timeout_;
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", content_type},
                     {"User-Agent", gateway::user_agent()}};
  for (const auto& [name, value] : extra_headers) set_header(request.headers, name, value);
  if (!credential.empty()) set_header(request.headers, "Authorization", "Bearer " + credential);
  const std::string request_id = or_dash(header_value(request.headers, gateway::HEADER_REQUEST_ID));

  providers::HttpsResponse response;
  try {
    response = providers::https_request(request);
  } catch (const TransportError& e) {
    const bool timeout = e.kind() == TransportErrorKind::kTimeout;
    std::string text =
        timeout ? "请求超时（接口 " + endpoint + "，request_id=" + request_id + "）：" + e.what()
                : std::string("网络连接失败：") + e.what();
    const ErrorCode code = timeout ? ErrorCode::kTimeout : ErrorCode::kUpstream;
    if (!e.connected()) throw NotSentError(code, std::move(text));
    throw AppError(code, std::move(text));
  }
  if (response.status < 200 || response.status >= 300) {
    upstream("请求失败（" + std::to_string(response.status) + "，接口 " + endpoint +
             "，request_id=" + request_id + "）：" + decoded_prefix(response.body, 500));
  }
  return _decode_json_response(response.body, endpoint, request_id,
                               response.header("content-type"));
}

json ImageClient::_get_json(const std::string& endpoint, const std::string& credential,
                            const HeaderList& extra_headers) const {
  providers::HttpsRequest request;
  request.url = api_base_ + endpoint;
  request.timeout_seconds = timeout_;
  request.headers = {{"Accept", "application/json"},
                     {"Authorization", "Bearer " + credential},
                     {"User-Agent", gateway::user_agent()}};
  for (const auto& [name, value] : extra_headers) set_header(request.headers, name, value);
  const std::string request_id = or_dash(header_value(request.headers, gateway::HEADER_REQUEST_ID));
  const std::string label = endpoint.starts_with("/v1/account") ? "账户查询" : "任务查询";

  for (int attempt = 0;; ++attempt) {
    providers::HttpsResponse response;
    try {
      response = providers::https_request(request);
    } catch (const TransportError& e) {
      if (e.kind() == TransportErrorKind::kTimeout) {
        timed_out(label + "超时（接口 " + endpoint + "，request_id=" + request_id + "）：" +
                  e.what());
      }
      if (attempt < 2) {
        clock_.sleep(GET_RETRY_WAITS_SECONDS[attempt]);
        continue;
      }
      upstream(label + "失败：" + e.what());
    }
    if (response.status < 200 || response.status >= 300) {
      upstream(label + "失败（" + std::to_string(response.status) + "，接口 " + endpoint +
               "，request_id=" + request_id + "）：" + decoded_prefix(response.body, 500));
    }
    return _decode_json_response(response.body, endpoint, request_id,
                                 response.header("content-type"));
  }
}

json _decode_json_response(std::string_view body, std::string_view endpoint,
                           std::string_view request_id, std::string_view content_type) {
  // Invalid UTF-8 is replaced first (the answer is read with replacement characters);
  // a valid body, the usual case, is parsed where it lies.
  std::string replaced;
  if (!is_valid_utf8(body)) replaced = app::utf8_replace_invalid(body);
  const std::string_view text = replaced.empty() ? body : std::string_view(replaced);
  try {
    check_json_limits(text);
  } catch (const JsonLimitError& e) {
    upstream("接口返回的 JSON 无法处理：" + e.user_text() + "（响应长度 " +
             std::to_string(body.size()) + " 字节；接口 " + std::string(endpoint) + "）");
  }
  std::optional<json> fast = detail::parse_json_fast(text);
  json value;
  try {
    value = fast ? std::move(*fast) : json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // The parser counts bytes; the message counts characters, lines and columns. A number
    // too large for a double is no parse error to the parser: its place is where the
    // number it quotes stands.
    size_t byte = 0;
    if (const auto* parse = dynamic_cast<const json::parse_error*>(&e)) {
      byte = parse->byte > 0 ? parse->byte - 1 : 0;
    } else if (std::string_view what = e.what(); what.find('\'') != std::string_view::npos) {
      const size_t open = what.find('\'');
      const size_t close = what.find('\'', open + 1);
      size_t at = text.find(what.substr(
          open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
      byte = at == std::string_view::npos ? 0 : at;
    }
    byte = std::min(byte, text.size());
    std::string_view before = text.substr(0, byte);
    size_t pos = app::utf8_length(before);
    size_t lineno = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    size_t last_nl = before.rfind('\n');
    size_t colno = last_nl == std::string_view::npos
                       ? pos + 1
                       : app::utf8_length(before.substr(last_nl + 1)) + 1;
    // The parser's own words, without its "[json.exception.…] " tag and the "parse error
    // at line …, column …: " head (the place is given below).
    std::string msg = e.what();
    if (auto tag = msg.find("] "); msg.starts_with("[json.exception") && tag != std::string::npos) {
      msg = msg.substr(tag + 2);
    }
    if (auto colon = msg.find(": "); msg.starts_with("parse error") && colon != std::string::npos) {
      msg = msg.substr(colon + 2);
    }
    std::string snippet =
        app::utf8_suffix(before, 80) + app::utf8_prefix(std::string_view(text).substr(byte), 80);
    std::string escaped;
    for (char c : snippet) {
      if (c == '\r') {
        escaped += "\\r";
      } else if (c == '\n') {
        escaped += "\\n";
      } else {
        escaped += c;
      }
    }
    upstream("接口返回的 JSON 不完整或格式错误：" + msg + "（line " + std::to_string(lineno) +
             ", column " + std::to_string(colno) + ", char " + std::to_string(pos) + "；响应长度 " +
             std::to_string(body.size()) + " 字节；接口 " + std::string(endpoint) +
             "；request_id=" + or_dash(std::string(request_id)) +
             "；content-type=" + or_dash(std::string(content_type)) + "；片段='" + escaped + "'）");
  }
  if (!value.is_object()) upstream("接口返回格式不正确");
  return value;
}

// ---- media answers -------------------------------------------------------------------

namespace {

struct MediaCollector {
  json items = json::array();
  std::set<std::string> seen;

  void add(const char* key, const std::string& value) {
    if (!seen.insert(value).second) return;
    items.push_back({{key, value}});
  }
  void visit(const json& node) {
    if (is_http_url(node)) {
      add("url", node.get<std::string>());
    } else if (node.is_array()) {
      for (const auto& item : node) visit(item);
    } else if (node.is_object()) {
      if (auto b64 = node.find("b64_json");
          b64 != node.end() && b64->is_string() && !b64->get_ref<const std::string&>().empty()) {
        add("b64_json", b64->get<std::string>());
      }
      for (const char* key : {"url", "result_url"}) {
        auto it = node.find(key);
        if (it == node.end()) continue;
        if (is_http_url(*it)) {
          add("url", it->get<std::string>());
        } else if (it->is_array()) {
          visit(*it);
        }
      }
      for (const char* key : {"data", "result", "output", "images"}) {
        if (auto it = node.find(key); it != node.end()) visit(*it);
      }
    }
  }
};

void collect_task_ids(const json& node, std::vector<std::string>& out) {
  if (node.is_array()) {
    for (const auto& item : node) collect_task_ids(item, out);
    return;
  }
  if (!node.is_object()) return;
  for (const char* key : {"task_id", "taskId"}) {
    auto it = node.find(key);
    if (it == node.end()) continue;
    std::string id = json_text(*it);
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  for (const auto& [key, value] : node.items()) {
    if (value.is_array() || value.is_object()) collect_task_ids(value, out);
  }
}

bool one_of(const std::string& state, std::initializer_list<const char*> states) {
  return std::any_of(states.begin(), states.end(), [&](const char* s) { return state == s; });
}

}  // namespace

json _extract_media_images(const json& answer) {
  MediaCollector collector;
  collector.visit(answer);
  return collector.items;
}

std::vector<std::string> _extract_task_ids(const json& answer) {
  std::vector<std::string> ids;
  collect_task_ids(answer, ids);
  return ids;
}

json ImageClient::_resolve_media_response(const json& answer, const GenerateCall& call,
                                          const HeaderList& headers) const {
  MediaCollector results;
  results.visit(answer);
  if (!results.items.empty()) return {{"data", results.items}};

  const std::vector<std::string> task_ids = _extract_task_ids(answer);
  if (task_ids.empty()) upstream("参考生图接口没有返回图片或任务编号");

  const long long expected = call.wish.count;
  report(call.progress, 0, expected);
  const double started = clock_.monotonic();
  for (const std::string& task_id : task_ids) {
    bool finished = false;
    for (int poll = 0; poll < TASK_MAX_POLLS && !finished; ++poll) {
      if (call.cancel && call.cancel->load()) upstream("已停止等待远端任务");
      if (clock_.monotonic() - started >= timeout_)
        timed_out("参考生图任务等待超时，可点击重新发送");
      clock_.sleep(TASK_POLL_INTERVAL_SECONDS);
      json status =
          _get_json(std::string(gateway::PATH_TASK_STATUS) + "?task_id=" + percent_encode(task_id),
                    call.credential, headers);
      // Items already seen in an earlier poll (partial results repeated) are kept once.
      results.visit(status);
      report(call.progress, static_cast<long long>(results.items.size()), expected);
      std::string state = to_lower_ascii(json_text(status.value("state", json())));
      if (state.empty()) state = to_lower_ascii(json_text(status.value("status", json())));
      if (!results.items.empty() &&
          one_of(state, {"done", "success", "completed", "succeeded", "successed"})) {
        finished = true;
      } else if (one_of(state, {"error", "failed", "canceled", "cancelled"})) {
        std::string error = json_text(status.value("error", json()));
        upstream("参考生图任务失败：" + (error.empty() ? state : error));
      }
    }
    if (!finished) timed_out("参考生图任务等待超时");
  }
  if (results.items.empty()) upstream("参考生图任务完成但没有图片");
  return {{"data", results.items}};
}

json ImageClient::generate(const GenerateCall& call) const {
  json request = build_generation_request(call.wish);
  HeaderList headers = call.auth_headers;
  if (header_value(headers, gateway::HEADER_REQUEST_ID).empty()) {
    headers.emplace_back(gateway::HEADER_REQUEST_ID, random_hex(32));
  }
  if (!call.wish.cards.empty()) {
    MultipartBody body = build_reference_multipart(request);
    json answer = _post_bytes(gateway::PATH_IMAGE_EDITS, body.body, body.content_type,
                              call.credential, headers);
    return _resolve_media_response(answer, call, headers);
  }
  request.erase("image");
  request.erase("mask");
  return _post_json(gateway::PATH_IMAGE_GENERATIONS, request, call.credential, headers);
}

ImageClient send_with_fallback(const std::string& direct, const std::string& fallback,
                               double timeout, const std::function<void(const ImageClient&)>& send,
                               const Clock& clock) {
  try {
    ImageClient client(direct, timeout, clock);
    send(client);
    return client;
  } catch (const NotSentError&) {
    ImageClient client(fallback, timeout, clock);
    send(client);
    return client;
  }
}

}  // namespace app::generation
