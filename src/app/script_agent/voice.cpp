#include "app/script_agent/voice.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/common/base64.h"
#include "app/common/text.h"
#include "app/common/utf8.h"
#include "app/providers/chat.h"
#include "app/providers/registry.h"

namespace app::script_agent {
using nlohmann::json;

namespace {

// Why `text` is not strict Base64, for the user.
std::string base64_problem(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!is_base64_letter(c) && c != '=') {
      return "第 " + std::to_string(i + 1) + " 个字符不是 Base64 字符";
    }
  }
  if (text.size() % 4 != 0) return "长度 " + std::to_string(text.size()) + " 不是 4 的倍数";
  return "填充符 = 只能出现在末尾";
}

std::string host_marker() {
  const char* v = std::getenv(SPEECH_HOST_MARKER_ENV);
  std::string marker = v ? trim(v) : std::string();
  return marker.empty() ? SPEECH_HOST_MARKER_DEFAULT : marker;
}

}  // namespace

std::string decode_audio(std::string_view data) {
  std::string text = trim(data);
  if (text.empty()) throw AppError(ErrorCode::kInvalidInput, "缺少音频数据");
  if (text.rfind("data:", 0) == 0) {
    size_t comma = text.find(',');
    if (comma != std::string::npos) text.erase(0, comma + 1);
  }
  auto audio = base64_decode_strict(text);
  if (!audio) {
    throw AppError(ErrorCode::kInvalidInput, "音频 base64 解码失败：" + base64_problem(text));
  }
  if (audio->size() < AUDIO_MIN_BYTES)
    throw AppError(ErrorCode::kInvalidInput, "音频太短，没录到内容");
  if (audio->size() > AUDIO_MAX_BYTES) throw AudioTooLargeError();
  return std::move(*audio);
}

std::optional<SpeechChannel> find_speech_channel() {
  std::optional<json> document;
  try {
    document = providers::read_registry_document();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!document || !document->is_array()) return std::nullopt;
  const std::string marker = host_marker();
  for (const auto& entry : *document) {
    if (!entry.is_object()) continue;
    auto url = entry.find("url");
    auto key = entry.find("apiKey");
    if (url == entry.end() || !url->is_string() || key == entry.end() || !key->is_string())
      continue;
    std::string address = url->get<std::string>();
    std::string api_key = trim(key->get<std::string>());
    if (address.find(marker) == std::string::npos || api_key.empty()) continue;
    while (!address.empty() && address.back() == '/') address.pop_back();
    return SpeechChannel{address, api_key};
  }
  return std::nullopt;
}

std::string recognize_speech(std::string_view data, std::string_view format) {
  std::string audio = decode_audio(data);
  auto channel = find_speech_channel();
  if (!channel) {
    throw AppError(ErrorCode::kInternal,
                   "未找到可用的语音识别通道（需要在 IDE 模型设置里配置 mimo）");
  }
  std::string fmt = to_lower_ascii(trim(format));
  if (fmt.empty()) fmt = "wav";
  json messages = json::array(
      {{{"role", "user"},
        {"content",
         json::array({{{"type", "input_audio"},
                       {"input_audio", {{"data", base64_encode(audio)}, {"format", fmt}}}}})}}});
  providers::ChatEndpoint endpoint{SPEECH_MODEL, channel->url + "/chat/completions",
                                   channel->api_key};
  providers::ChatOptions options;
  options.timeout_seconds = SPEECH_TIMEOUT_SECONDS;
  options.max_tokens = std::nullopt;
  options.temperature = std::nullopt;
  options.bypass_proxy = true;
  try {
    return providers::chat_complete(endpoint, messages, options);
  } catch (const providers::ChatError& e) {
    if (e.kind() == providers::ChatErrorKind::kBadAnswer) return {};
    std::string text = "语音识别服务调用失败：";
    text += e.kind() == providers::ChatErrorKind::kHttp ? "HTTP " + std::to_string(e.http_status())
                                                        : e.user_text();
    if (!e.body().empty()) text += " | " + utf8_prefix(utf8_replace_invalid(e.body()), 300);
    throw AppError(ErrorCode::kUpstream, text);
  }
}

}  // namespace app::script_agent
