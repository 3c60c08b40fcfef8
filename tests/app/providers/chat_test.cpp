#include "app/providers/chat.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/clock.h"
#include "app/providers/fake_provider.h"
#include "app/providers/https.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace app::providers {
namespace {

using providers_test::FakeProvider;
using providers_test::TestCertificates;
using testsupport::ScopedEnv;

TEST(NormalizeChatUrl, AddressRule) {
  struct Case {
    const char* base;
    const char* expected;
  };
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com/v1/chat/completions"},
      {" https://api.example.com/ ", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1///", "https://api.example.com/v1/chat/completions"},
      {"https://x/compatible-mode/v1/chat/completions",
       "https://x/compatible-mode/v1/chat/completions"},
      {"https://x/api/v3", "https://x/api/v3/v1/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(_normalize_url(c.base), c.expected) << c.base;
  try {
    _normalize_url("  / ");
    FAIL() << "an empty address must fail";
  } catch (const AppError& e) {
    EXPECT_EQ(e.user_text(), "模型地址为空");
  }
}

// One test CA and two fake providers per test program: one trusted, one self-signed.
class ChatClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    certs_ = new TestCertificates(providers_test::make_test_certificates(dir_->path()));
    trusted_ = new FakeProvider(certs_->server_pem, certs_->server_key);
    rogue_ = new FakeProvider(certs_->rogue_pem, certs_->rogue_key);
  }
  static void TearDownTestSuite() {
    delete rogue_;
    delete trusted_;
    delete certs_;
    delete dir_;
  }

  ChatEndpoint endpoint(const std::string& model, std::optional<std::string> key = std::nullopt,
                        const FakeProvider* server = nullptr) {
    return {model, _normalize_url((server ? server : trusted_)->base_url()), std::move(key)};
  }

  // Runs a call that must fail and returns its error.
  template <typename F>
  static ChatError failure(F&& call) {
    try {
      call();
    } catch (const ChatError& e) {
      return e;
    }
    ADD_FAILURE() << "the call succeeded";
    return ChatError(ChatErrorKind::kBadAnswer, ErrorCode::kInternal, "", 0, "");
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline TestCertificates* certs_ = nullptr;
  static inline FakeProvider* trusted_ = nullptr;
  static inline FakeProvider* rogue_ = nullptr;
  ScopedEnv ca_{CA_BUNDLE_ENV, certs_->ca_pem};
  const nlohmann::json messages_ = nlohmann::json::array(
      {{{"role", "system"}, {"content", "你是助手"}}, {{"role", "user"}, {"content", "你好"}}});
};

TEST_F(ChatClientTest, SendsOpenAiRequestAndReturnsTrimmedContent) {
  ChatOptions options;
  options.max_tokens = 1024;
  std::string answer =
      chat_complete(endpoint("mimo-v2.6-flash", "  sk-test-0123456789abcdef "), messages_, options);
  ASSERT_EQ(answer.front(), '{') << "content is trimmed";
  auto echo = nlohmann::json::parse(answer);
  EXPECT_EQ(echo["path"], "/v1/chat/completions");
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["authorization"], "Bearer sk-test-0123456789abcdef");
  EXPECT_EQ(echo["content_type"], "application/json");
  EXPECT_EQ(echo["body"]["model"], "mimo-v2.6-flash");
  EXPECT_EQ(echo["body"]["messages"], messages_);
  EXPECT_EQ(echo["body"]["max_tokens"], 1024);
  EXPECT_DOUBLE_EQ(echo["body"]["temperature"].get<double>(), 0.1);
}

TEST_F(ChatClientTest, NoKeyNoAuthorizationAndOptionalMembersLeftOut) {
  ChatOptions options;
  options.max_tokens.reset();
  options.temperature.reset();
  auto echo = nlohmann::json::parse(chat_complete(endpoint("m", "   "), messages_, options));
  EXPECT_TRUE(echo["authorization"].is_null());
  EXPECT_FALSE(echo["body"].contains("max_tokens"));
  EXPECT_FALSE(echo["body"].contains("temperature"));
}

TEST_F(ChatClientTest, ProviderFromRegistryEntryReachesServer) {
  nlohmann::json entry = {
      {"id", "deepseek-flash-free"}, {"url", trusted_->base_url() + "/v1/"}, {"apiKey", "k"}};
  auto echo = nlohmann::json::parse(chat_complete(chat_endpoint(entry), messages_));
  EXPECT_EQ(echo["path"], "/v1/chat/completions");
  EXPECT_EQ(echo["body"]["max_tokens"], 2048);
}

TEST_F(ChatClientTest, JsonErrorBodyNamesModelAndHidesKey) {
  const std::string key = "sk-secret-0123456789abcdef";
  auto e = failure([&] { chat_complete(endpoint("fail-json", key), messages_); });
  EXPECT_EQ(e.kind(), ChatErrorKind::kHttp);
  EXPECT_EQ(e.http_status(), 401);
  EXPECT_EQ(e.user_text(), "模型 fail-json 请求失败：Incorrect API key provided: sk-***cdef");
  EXPECT_EQ(e.body().find(key), std::string::npos);
}

TEST_F(ChatClientTest, JsonErrorDetailIsErrorElseMessageElseBodyStart) {
  struct Case {
    const char* model;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"fail-string", 400, "模型 fail-string 请求失败：unknown model"},
      {"fail-message", 429, "模型 fail-message 请求失败：rate limited"},
      {"fail-array", 500, R"(模型 fail-array 请求失败：["x",1])"},
  };
  for (const auto& c : cases) {
    auto e = failure([&] { chat_complete(endpoint(c.model), messages_); });
    EXPECT_EQ(e.kind(), ChatErrorKind::kHttp) << c.model;
    EXPECT_EQ(e.http_status(), c.status) << c.model;
    EXPECT_EQ(e.user_text(), c.text) << c.model;
  }
}

TEST_F(ChatClientTest, OtherErrorBodyShowsStatusAndStart) {
  auto e = failure([&] { chat_complete(endpoint("fail-text"), messages_); });
  EXPECT_EQ(e.kind(), ChatErrorKind::kHttp);
  EXPECT_EQ(e.code(), ErrorCode::kUpstream);
  const std::string prefix = "模型 fail-text HTTP 502: <html><body>Bad gateway";
  EXPECT_EQ(e.user_text().rfind(prefix, 0), 0u) << e.user_text();
  EXPECT_EQ(e.user_text().size(), std::string("模型 fail-text HTTP 502: ").size() + 200);
}

TEST_F(ChatClientTest, AnswerWithoutContent) {
  auto e = failure([&] { chat_complete(endpoint("no-choices"), messages_); });
  EXPECT_EQ(e.kind(), ChatErrorKind::kBadAnswer);
  EXPECT_EQ(e.user_text(), R"(模型 no-choices 返回结构异常：{"choices":[],"id":"x"})");
  e = failure([&] { chat_complete(endpoint("not-json"), messages_); });
  EXPECT_EQ(e.user_text(), "模型 not-json 返回结构异常：hello, not json");
  EXPECT_EQ(chat_complete(endpoint("null-content"), messages_), "");
}

TEST_F(ChatClientTest, UntrustedCertificateIsRefused) {
  auto e = failure([&] { chat_complete(endpoint("m", "sk-x", rogue_), messages_); });
  EXPECT_EQ(e.kind(), ChatErrorKind::kTls);
  EXPECT_EQ(e.user_text().rfind("模型 m SSL 错误：", 0), 0u) << e.user_text();
}

TEST_F(ChatClientTest, MissingBundleFailsClosed) {
  ScopedEnv missing(CA_BUNDLE_ENV, dir_->path() + "/no-such-bundle.pem");
  auto e = failure([&] { chat_complete(endpoint("m"), messages_); });
  EXPECT_EQ(e.kind(), ChatErrorKind::kTls) << e.user_text();
}

TEST_F(ChatClientTest, HostNameIsVerified) {
  // The trusted certificate names 127.0.0.1 and localhost, not 127.0.0.2.
  ChatEndpoint ep{"m",
                  "https://127.0.0.2:" + std::to_string(trusted_->port()) + "/v1/chat/completions",
                  std::nullopt};
  auto e = failure([&] { chat_complete(ep, messages_); });
  EXPECT_NE(e.kind(), ChatErrorKind::kHttp) << e.user_text();
}

TEST_F(ChatClientTest, TimeOutAndRefusedConnectionAreNetworkErrors) {
  ChatOptions options;
  options.timeout_seconds = 1;
  auto e = failure([&] { chat_complete(endpoint("slow"), messages_, options); });
  EXPECT_EQ(e.kind(), ChatErrorKind::kNetwork);
  EXPECT_EQ(e.code(), ErrorCode::kTimeout);
  EXPECT_EQ(e.user_text().rfind("模型 slow 网络错误：", 0), 0u) << e.user_text();

  ChatEndpoint closed{"m", "https://127.0.0.1:" + std::to_string(testsupport::free_port()), {}};
  e = failure([&] { chat_complete(closed, messages_); });
  EXPECT_EQ(e.kind(), ChatErrorKind::kNetwork);
  EXPECT_EQ(e.code(), ErrorCode::kUpstream);
}

TEST_F(ChatClientTest, OversizeAnswerStopsAtTheCapWithAClearError) {
  const long peak_before = testsupport::proc_status_kib(::getpid(), "VmHWM");
  const double start = monotonic_seconds();
  auto e = failure([&] { chat_complete(endpoint("huge"), messages_); });
  EXPECT_EQ(e.kind(), ChatErrorKind::kBadAnswer);
  EXPECT_EQ(e.code(), ErrorCode::kUpstream);
  EXPECT_EQ(e.user_text(), "模型 huge 返回内容过大：超过 8 MiB 上限");
  // The 64 MiB answer was neither kept nor parsed, and reading stopped at 8 MiB.
  EXPECT_LT(testsupport::proc_status_kib(::getpid(), "VmHWM") - peak_before, 32 * 1024);
  EXPECT_LT(monotonic_seconds() - start, 10.0);
  // A normal answer still goes through on the same client.
  EXPECT_FALSE(chat_complete(endpoint("m"), messages_).empty());
}

// The bundle beside the executable is used when ZELVOR_CA_BUNDLE is unset: a copy of this
// test program next to "cacert.pem" (the test CA) must reach the trusted provider.
TEST_F(ChatClientTest, BundleBesideExecutable) {
  if (const char* url = std::getenv("CHAT_TEST_CHILD_URL")) {
    ScopedEnv no_override(CA_BUNDLE_ENV, std::nullopt);
    auto bundle = ca_bundle_path();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->filename(), CA_BUNDLE_FILE_NAME);
    ChatEndpoint ep{"m", url, std::nullopt};
    EXPECT_FALSE(chat_complete(ep, messages_).empty());
    return;
  }
  testsupport::TempDir install;
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  std::filesystem::copy_file(exe, install.path() + "/copy");
  std::filesystem::copy_file(certs_->ca_pem, install.path() + "/" + CA_BUNDLE_FILE_NAME);
  testsupport::ChildProcess child(
      {install.path() + "/copy", "--gtest_filter=ChatClientTest.BundleBesideExecutable"},
      {{"CHAT_TEST_CHILD_URL", _normalize_url(trusted_->base_url())}});
  auto status = child.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << "child output:\n"
                        << [&] {
                             std::string all;
                             for (auto& l : child.lines()) all += l + "\n";
                             return all;
                           }();
}

}  // namespace
}  // namespace app::providers
