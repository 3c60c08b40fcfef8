// Voice instructions: recorded audio goes to the speech-recognition model of the MiMo
// service (found in the model registry) as an audio part of a chat-completions request,
// and the recognised text comes back. The audio is checked here first: strict Base64,
// at least 100 bytes, at most 25 MB.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/error.h"

namespace app::script_agent {

inline constexpr const char* SPEECH_MODEL = "mimo-v2.5-asr";
inline constexpr size_t AUDIO_MIN_BYTES = 100;
inline constexpr size_t AUDIO_MAX_BYTES = 26214400;
inline constexpr double SPEECH_TIMEOUT_SECONDS = 60;
// Deployment setting: the fragment of the MiMo service's API host name by which its
// registry entry is recognised (default SPEECH_HOST_MARKER_DEFAULT).
inline constexpr const char* SPEECH_HOST_MARKER_ENV = "ZELVOR_MIMO_HOST_MARKER";
inline constexpr const char* SPEECH_HOST_MARKER_DEFAULT = "xiaomimimo.com";

// Audio over AUDIO_MAX_BYTES; the route answers it with 413.
class AudioTooLargeError : public AppError {
 public:
  AudioTooLargeError() : AppError(ErrorCode::kInvalidInput, "音频超过 25MB 上限") {}
};

// The audio bytes of `data` (Base64, or a data URL whose Base64 follows the first comma).
// Throws AppError(kInvalidInput) for missing, undecodable or too short audio and
// AudioTooLargeError above the limit.
std::string decode_audio(std::string_view data);

struct SpeechChannel {
  std::string url;  // the entry's url without trailing "/"
  std::string api_key;
};

// The first registry entry (in file order) that is an object whose url contains the host
// marker and whose apiKey is not blank; nothing when there is none or the registry
// cannot be read.
std::optional<SpeechChannel> find_speech_channel();

// The recognised text of `data` in audio format `format` (lower-cased; "wav" when blank),
// trimmed; empty when the answer holds none. Throws the errors of decode_audio, 500
// without a channel and 502 "语音识别服务调用失败：…" when the service fails.
std::string recognize_speech(std::string_view data, std::string_view format);

}  // namespace app::script_agent
