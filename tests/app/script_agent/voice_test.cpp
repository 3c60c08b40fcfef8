// Voice instructions: the audio rules, the speech channel in the registry, and the route
// through the real process with a spoken WAV (espeak-ng) sent to the fake provider.
#include "app/script_agent/voice.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/common/base64.h"
#include "app/common/fs.h"
#include "app/common/subprocess.h"
#include "app/script_agent/recording_provider.h"
#include "support/scoped_env.h"
#include "support/server_process.h"

namespace {
namespace fs = std::filesystem;
using app::base64_encode;
using nlohmann::json;
using namespace app::script_agent;
using testsupport::ScopedEnv;

TEST(VoiceAudio, DataUrlsBase64AndSizeLimits) {
  const std::string hundred(AUDIO_MIN_BYTES, 'a');
  EXPECT_EQ(decode_audio(base64_encode(hundred)), hundred);
  EXPECT_EQ(decode_audio(" data:audio/wav;base64," + base64_encode(hundred) + "\n"), hundred);
  EXPECT_EQ(decode_audio(std::string(AUDIO_MAX_BYTES / 3 * 4, 'A')).size(), AUDIO_MAX_BYTES - 1);
  EXPECT_EQ(decode_audio(base64_encode(std::string(AUDIO_MAX_BYTES, 'x'))).size(), AUDIO_MAX_BYTES);
  EXPECT_THROW(decode_audio(base64_encode(std::string(AUDIO_MAX_BYTES + 1, 'x'))),
               AudioTooLargeError);

  const std::string good = base64_encode(hundred);
  struct Case {
    std::string data, text;
  } cases[] = {
      {"  ", "缺少音频数据"},
      {base64_encode(std::string(99, 'a')), "音频太短，没录到内容"},
      {"data:audio/wav;base64,", "音频太短，没录到内容"},
      {good.substr(0, 10) + "*" + good.substr(11),
       "音频 base64 解码失败：第 11 个字符不是 Base64 字符"},
      {good.substr(0, 40) + "\n" + good.substr(40),
       "音频 base64 解码失败：第 41 个字符不是 Base64 字符"},
      {good + "A", "音频 base64 解码失败：长度 137 不是 4 的倍数"},
      {"AA==" + good, "音频 base64 解码失败：填充符 = 只能出现在末尾"},
  };
  for (const auto& c : cases) {
    try {
      decode_audio(c.data);
      ADD_FAILURE() << c.text;
    } catch (const AudioTooLargeError&) {
      ADD_FAILURE() << c.text;
    } catch (const app::AppError& e) {
      EXPECT_EQ(e.code(), app::ErrorCode::kInvalidInput);
      EXPECT_EQ(e.user_text(), c.text);
    }
  }
}

TEST(VoiceChannel, FirstMimoEntryWithAKey) {
  testsupport::TempDir temp;
  fs::path file = fs::path(temp.path()) / "models.json";
  ScopedEnv registry("OMBRIX_MODELS_FILE", file.string());
  ScopedEnv marker(SPEECH_HOST_MARKER_ENV, std::nullopt);
  EXPECT_EQ(find_speech_channel(), std::nullopt);
  std::ofstream(file) << R"([
    {"id": "x", "url": "https://api.deepseek.example/v1", "apiKey": "k0"},
    "note",
    {"id": "mimo-a", "url": "https://api.xiaomimimo.com/v1", "apiKey": "  "},
    {"id": "mimo-b", "url": "https://api.xiaomimimo.com/v1//", "apiKey": " key-b "},
    {"id": "mimo-c", "url": "https://api.xiaomimimo.com/v2", "apiKey": "key-c"}])";
  auto channel = find_speech_channel();
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->url, "https://api.xiaomimimo.com/v1");
  EXPECT_EQ(channel->api_key, "key-b");
  std::ofstream(file) << "{\"models\": [";
  EXPECT_EQ(find_speech_channel(), std::nullopt);
}

// The route through the process against the fake provider; the registry's MiMo entry is
// recognised by the fake's address.
class VoiceRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_unique<script_test::RecordingProvider>(root());
    server_ = std::make_unique<testsupport::ServerProcess>(testsupport::ServerProcess::Options{
        .env = {{"OMBRIX_MODELS_FILE", registry().string()},
                {"ZELVOR_CA_BUNDLE", provider_->certs().ca_pem},
                {SPEECH_HOST_MARKER_ENV, "127.0.0.1:" + std::to_string(provider_->port())},
                {"HOME", root().string()}}});
  }
  fs::path root() const { return temp_.path(); }
  fs::path registry() const { return root() / "models.json"; }
  void use_key(const std::string& key) const {
    std::ofstream(registry())
        << json::array({{{"id", "mimo"}, {"url", provider_->base_url() + "/v1/"}, {"apiKey", key}}})
               .dump();
  }
  std::pair<int, json> asr(const json& body) const {
    auto reply = server_->request("POST", "/api/script/asr", body.dump());
    return {reply.status, json::parse(reply.body)};
  }
  json last_request() const { return provider_->recorded().back(); }

  testsupport::TempDir temp_;
  std::unique_ptr<script_test::RecordingProvider> provider_;
  std::unique_ptr<testsupport::ServerProcess> server_;
};

TEST_F(VoiceRoute, SpokenWavIsRecognised) {
  const fs::path wav = root() / "speech.wav";
  auto spoken = app::run_command(
      {"/usr/bin/espeak-ng", "-v", "cmn", "-w", wav.string(), "把主标题改成金色"}, 30);
  ASSERT_EQ(spoken.exit_code, 0) << spoken.err;
  const std::string audio = base64_encode(app::read_file_bytes(wav));

  EXPECT_EQ(asr({{"data", audio}}),
            (std::pair<int, json>{
                500, {{"error", "未找到可用的语音识别通道（需要在 IDE 模型设置里配置 mimo）"}}}));
  use_key("sk-voice-test-key-0123456789");
  auto [status, body] = asr({{"data", "data:audio/wav;base64," + audio}, {"format", "WAV"}});
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, json({{"text", "把主标题改成金色"}}));
  json sent = last_request();
  EXPECT_EQ(sent["path"], "/v1/chat/completions");
  EXPECT_EQ(sent["authorization"], "Bearer sk-voice-test-key-0123456789");
  EXPECT_EQ(sent["body"],
            json({{"model", "mimo-v2.5-asr"},
                  {"messages",
                   {{{"role", "user"},
                     {"content",
                      {{{"type", "input_audio"},
                        {"input_audio", {{"data", audio}, {"format", "wav"}}}}}}}}}}));

  // Not a WAV: the service refuses it, and its answer is shown after the reason.
  std::tie(status, body) = asr({{"data", base64_encode(std::string(200, 'z'))}});
  EXPECT_EQ(status, 502);
  EXPECT_EQ(
      body["error"],
      "语音识别服务调用失败：HTTP 400 | {\"error\":{\"message\":\"audio is not a wav file\"}}");
}

TEST_F(VoiceRoute, ServiceFailuresAndLimits) {
  const std::string audio =
      base64_encode(std::string("RIFF\x10\0\0\0WAVE", 12) + std::string(200, '\0'));
  use_key("asr-fail");
  auto [status, body] = asr({{"data", audio}});
  EXPECT_EQ(status, 502);
  EXPECT_EQ(body["error"], "语音识别服务调用失败：HTTP 503 | speech service overloaded: " +
                               std::string(300 - 27, 'x'));
  use_key("asr-empty");
  EXPECT_EQ(asr({{"data", audio}}), (std::pair<int, json>{200, {{"text", ""}}}));

  std::tie(status, body) = asr({{"data", base64_encode(std::string(AUDIO_MAX_BYTES + 1, 'x'))}});
  EXPECT_EQ(status, 413);
  EXPECT_EQ(body, json({{"error", "音频超过 25MB 上限"}}));
  EXPECT_EQ(asr({{"data", "bad!"}}).first, 400);
  EXPECT_EQ(asr(json::object()), (std::pair<int, json>{400, {{"error", "缺少音频数据"}}}));
}

}  // namespace
