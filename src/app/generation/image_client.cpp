#include "app/generation/image_client.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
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
#include "app/generation/detail/fast_json.h"
#include "app/generation/multipart.h"
#include "app/generation/reference_encoding.h"
#include "app/platform/paths.h"

namespace app::generation {
namespace {

using nlohmann::json;
using providers::HeaderList;
using providers::TransportError;
using providers::TransportErrorKind;

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Sets a header, replacing an earlier one of the same name (any case) in its place, so
// the bearer token of the auth headers and of the credential never go out twice.
void set_header(HeaderList& headers, const std::string& name, const std::string& value) {
  const std::string lower = to_lower_ascii(name);
  for (auto& [n, v] : headers) {
    if (to_lower_ascii(n) == lower) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string header_value(const HeaderList& headers, std::string_view name) {
  const std::string lower = to_lower_ascii(name);
  for (const auto& [n, v] : headers) {
    if (to_lower_ascii(n) == lower) return v;
  }
  return {};
}

std::string or_dash(std::string text) { return text.empty() ? "-" : text; }

std::string decoded_prefix(std::string_view body, size_t chars) {
  return app::utf8_prefix(app::utf8_replace_invalid(body), chars);
}

// A JSON value as text: strings as they are, null as empty, anything else as JSON.
std::string as_text(const json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value);
}

bool is_http_url(const json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  return s.starts_with("http://") || s.starts_with("https://");
}

// A whole number from a JSON number or numeric text; `fallback` otherwise.
long long as_whole(const json& value, long long fallback) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    return std::isfinite(d) ? static_cast<long long>(d) : fallback;
  }
  if (value.is_string()) {
    long long out = 0;
    if (parse_int(value.get<std::string>(), out)) return out;
  }
  return fallback;
}

bool is_image_bytes(std::string_view body) {
  return body.starts_with(kPngSignature) || body.starts_with("\xFF\xD8\xFF") ||
         body.starts_with("RIFF");
}

// Letters and digits of any script, and `extra`, stay; every other character becomes
// `replacement` (or is dropped when it is 0).
std::string keep_word_characters(std::string_view text, std::string_view extra, char replacement) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 cp = 0;
    const int32_t start = i;
    U8_NEXT(bytes, i, length, cp);
    const bool keep =
        cp >= 0 && (u_isalnum(cp) ||
                    (cp < 0x80 && extra.find(static_cast<char>(cp)) != std::string_view::npos));
    if (keep) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else if (replacement) {
      out += replacement;
    }
  }
  return out;
}

// Nanoseconds since the epoch (result file names).
long long now_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void upstream(std::string text) {
  throw AppError(ErrorCode::kUpstream, std::move(text));
}
[[noreturn]] void timed_out(std::string text) {
  throw AppError(ErrorCode::kTimeout, std::move(text));
}

void report(const ProgressCallback& progress, long long done, long long total) {
  if (!progress) return;
  try {
    progress(done, total);
  } catch (...) {  // a failing progress sink never stops the wait
  }
}

}  // namespace

json LayerRecord::to_json() const {
  json out = {{"file_path", file_path},
              {"name", name},
              {"order", order},
              {"opacity", opacity},
              {"blend_mode", blend_mode},
              {"semantic_role", semantic_role},
              {"group", group},
              {"confidence", confidence},
              {"source_layer_indexes", source_layer_indexes}};
  if (!kind.empty()) out["kind"] = kind;
  if (!matte_cleanup.is_null()) out["matte_cleanup"] = matte_cleanup;
  return out;
}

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
    std::string id = as_text(*it);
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
      std::string state = to_lower_ascii(as_text(status.value("state", json())));
      if (state.empty()) state = to_lower_ascii(as_text(status.value("status", json())));
      if (!results.items.empty() &&
          one_of(state, {"done", "success", "completed", "succeeded", "successed"})) {
        finished = true;
      } else if (one_of(state, {"error", "failed", "canceled", "cancelled"})) {
        std::string error = as_text(status.value("error", json()));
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
      b64_other = as_text(*b64_it);
      b64 = b64_other;
    }
    std::string url = as_text(item.value("url", json()));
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

// ---- layer jobs --------------------------------------------------------------------------

ImageClient::LayerJob ImageClient::create_layer_job(const std::string& credential,
                                                    const std::filesystem::path& image_path,
                                                    const HeaderList& auth_headers, int layers,
                                                    int resolution, std::string_view prompt,
                                                    bool codex_assist,
                                                    std::string_view background_mode) const {
  const std::string data_url = encode_reference(image_path, LAYER_SPLIT_SOURCE_MAX_BYTES);
  const size_t comma = data_url.find(',');
  std::optional<std::string> decoded;
  if (comma != std::string::npos) decoded = base64_decode_strict(data_url.substr(comma + 1));
  if (!decoded) throw AppError(ErrorCode::kInvalidInput, "待拆分图片无法读取");
  if (decoded->empty() || static_cast<int64_t>(decoded->size()) > LAYER_SPLIT_SOURCE_MAX_BYTES) {
    throw AppError(ErrorCode::kInvalidInput,
                   "图片无法压缩到拆层服务可接收的大小，请使用不超过 16MB 的 JPG 或 PNG");
  }
  const std::string mode = trim(background_mode);
  json payload = {{"image_base64", data_url.substr(comma + 1)},
                  {"layers", layers},
                  {"resolution", resolution},
                  {"prompt", app::utf8_prefix(prompt, 12000)},
                  {"codex_assist", codex_assist},
                  {"background_mode", mode.empty() ? "preserve" : mode},
                  {"ai_reconstruct", true}};
  json answer = _post_json(gateway::PATH_LAYER_JOBS, payload, credential, auth_headers);
  const std::string job_id = trim(as_text(answer.value("job_id", json())));
  if (answer.value("ok", json()) != json(true) || job_id.empty()) {
    std::string error = as_text(answer.value("error", json()));
    upstream(error.empty() ? "拆层服务没有返回任务编号" : error);
  }
  return {job_id, as_text(answer.value("service_task_id", json()))};
}

json ImageClient::wait_for_layer_job(const std::string& credential, const std::string& job_id,
                                     const HeaderList& auth_headers, const CancelEvent* cancel,
                                     double timeout) const {
  const double started = clock_.monotonic();
  while (clock_.monotonic() - started < timeout) {
    if (cancel && cancel->load()) upstream("已停止等待拆层任务");
    json status = _get_json(std::string(gateway::PATH_LAYER_JOBS) + "/" + percent_encode(job_id),
                            credential, auth_headers);
    std::string state = as_text(status.value("status", json()));
    std::transform(state.begin(), state.end(), state.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (state == "COMPLETED") {
      const json& layers = status.value("layers", json());
      if (!layers.is_array() || layers.empty()) upstream("拆层任务完成但没有返回图层文件");
      return status;
    }
    if (state == "FAILED" || state == "CANCELLED" || status.value("ok", json()) == json(false)) {
      std::string error = as_text(status.value("error", json()));
      upstream(error.empty() ? "拆层任务失败：" + (state.empty() ? std::string("unknown") : state)
                             : error);
    }
    clock_.sleep(LAYER_JOB_POLL_INTERVAL_SECONDS);
  }
  timed_out("拆层任务等待超时，可稍后重试");
}

LayerManifestDownload ImageClient::download_layer_manifest(const json& manifest,
                                                           const std::filesystem::path& output_dir,
                                                           const HeaderList& auth_headers,
                                                           const LayerManifestSteps& steps) const {
  if (!manifest.is_object()) upstream("拆层服务返回格式不正确");
  const json& layers = manifest.value("layers", json());
  if (!layers.is_array() || layers.empty()) upstream("拆层结果没有可下载的图层");
  for (const auto& entry : layers) {
    if (!entry.is_object()) upstream("拆层结果包含无效图层");
  }

  std::string folder_name =
      keep_word_characters(as_text(manifest.value("job_id", json())), "-_", 0);
  if (folder_name.empty()) folder_name = "result";
  LayerManifestDownload out;
  out.folder =
      output_dir / platform::path_from_utf8("拆层") / platform::path_from_utf8(folder_name);
  std::filesystem::create_directories(out.folder);

  std::vector<const json*> entries;
  for (const auto& entry : layers) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(), [](const json* a, const json* b) {
    return as_whole(a->value("order", json()), 0) < as_whole(b->value("order", json()), 0);
  });

  bool service_roles = !as_text(manifest.value("semantic_mode", json())).empty();
  for (size_t i = 0; i < entries.size(); ++i) {
    const json& entry = *entries[i];
    const int index = static_cast<int>(i) + 1;
    const std::string two = (index < 10 ? "0" : "") + std::to_string(index);
    std::string url = trim(as_text(entry.value("url", json())));
    if (url.empty()) url = trim(as_text(entry.value("image_url", json())));
    if (url.empty()) upstream("第 " + std::to_string(index) + " 个图层没有下载地址");
    std::string bytes = _download(url, auth_headers);
    if (!std::string_view(bytes).starts_with(kPngSignature)) {
      upstream("第 " + std::to_string(index) + " 个图层不是有效 PNG 文件");
    }
    std::string name = as_text(entry.value("filename", json()));
    if (name.empty()) name = "layer-" + two + ".png";
    name = keep_word_characters(name, ".-_", '_');
    if (!to_lower_ascii(name).ends_with(".png")) name += ".png";
    const std::filesystem::path path = out.folder / platform::path_from_utf8(two + "-" + name);
    atomic_write_text(path, bytes);

    LayerRecord record;
    record.file_path = platform::path_to_utf8(path);
    record.name = as_text(entry.value("name", json()));
    if (record.name.empty()) record.name = platform::path_from_utf8(name).stem().string();

    record.order = as_whole(entry.value("order", json()), 0);
    if (record.order == 0) record.order = index;
    const json& opacity = entry.value("opacity", json());
    record.opacity = opacity.is_number() && opacity.get<double>() != 0 ? opacity.get<double>() : 1;
    record.blend_mode = as_text(entry.value("blend_mode", json()));
    if (record.blend_mode.empty()) record.blend_mode = "normal";
    record.semantic_role = as_text(entry.value("semantic_role", json()));
    record.group = as_text(entry.value("group", json()));
    record.confidence = entry.value("confidence", json());
    const json& sources = entry.value("source_layer_indexes", json());
    if (sources.is_array()) record.source_layer_indexes = sources;
    if (!record.semantic_role.empty()) service_roles = true;
    out.layers.push_back(std::move(record));
  }

  if (steps.clean_background_bleed) steps.clean_background_bleed(out.layers);
  if (!service_roles) {
    atomic_write_text(out.folder / "raw-manifest.json", dump_json_pretty(manifest));
    if (steps.assign_roles) steps.assign_roles(out.layers, out.folder);
  }

  json written = manifest;
  std::string mode = as_text(manifest.value("semantic_mode", json()));
  written["semantic_mode"] = mode.empty() ? "heuristic-v1" : mode;
  written["raw_layer_count"] = entries.size();
  json records = json::array();
  for (const auto& record : out.layers) records.push_back(record.to_json());
  written["layers"] = records;
  written["layer_count"] = out.layers.size();
  atomic_write_text(out.folder / "manifest.json", dump_json_pretty(written));

  const json& source = manifest.value("source", json());
  if (source.is_object()) {
    out.source_width = static_cast<int>(as_whole(source.value("width", json()), 0));
    out.source_height = static_cast<int>(as_whole(source.value("height", json()), 0));
  }
  return out;
}

}  // namespace app::generation
