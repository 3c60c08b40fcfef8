// The account routes and the update check through the real process against the fake
// gateway over TLS: success, the gateway's refusals, an unreachable and an untrusted
// gateway; the stored session across restarts; what logout keeps; and the settings file
// under SIGKILL while the routes save.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/common/fs.h"
#include "app/common/ini.h"
#include "support/fake_gateway.h"
#include "support/process.h"
#include "support/server_process.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FakeGateway;
using testsupport::ServerProcess;

constexpr const char* kEmail = "designer@example.com";
constexpr const char* kPassword = "correct-horse-1";
const char* kSeedConfig =
    "[settings]\ndevice_id = dev-7\ntheme = dark\noutput_dir = /srv/out\n\n[other]\nkeep = yes\n";

struct Answer {
  int status = 0;
  json body;
};

// A back end whose gateway calls go to `env` (the fake's addresses and CA by default).
class AccountServer {
 public:
  // `config` (when given) is written as config.ini before the process starts.
  explicit AccountServer(std::map<std::string, std::string> env, const char* config = nullptr,
                         std::string data_dir = {})
      : data_dir_(data_dir.empty() ? own_data_.path() : data_dir) {
    if (config) std::ofstream(this->config()) << config;
    env["HOME"] = own_data_.path();
    server_ = std::make_unique<ServerProcess>(
        ServerProcess::Options{.env = std::move(env), .data_dir = data_dir_});
  }

  Answer call(const std::string& method, const std::string& target, const json& body = nullptr,
              int silence_ms = 120000) const {
    auto reply =
        server_->request(method, target, body.is_null() ? "" : body.dump(), "", silence_ms);
    return {reply.status, reply.body.empty() ? json() : json::parse(reply.body)};
  }
  fs::path config() const { return fs::path(data_dir_) / "config.ini"; }
  app::IniDocument stored() const { return app::load_ini(config(), nullptr); }
  // Everything the process wrote on standard output and standard error.
  std::string output() const {
    std::string all;
    for (const auto& l : server_->process().lines()) all += l + "\n";
    return all + server_->process().stderr_text();
  }
  ServerProcess& server() { return *server_; }

 private:
  testsupport::TempDir own_data_;
  std::string data_dir_;
  std::unique_ptr<ServerProcess> server_;
};

std::map<std::string, std::string> gateway_env(const FakeGateway& gw) { return gw.env(); }

class AccountRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gateway_ = new FakeGateway(); }
  static void TearDownTestSuite() { delete gateway_; }
  void SetUp() override { gateway_->reset(); }
  static inline FakeGateway* gateway_ = nullptr;
};

TEST_F(AccountRoutes, SignInSurvivesARestartAndLogoutKeepsDeviceAndFolder) {
  testsupport::TempDir data;
  std::string token;
  {
    AccountServer s(gateway_env(*gateway_), kSeedConfig, data.path());
    EXPECT_EQ(s.call("GET", "/api/auth/session").body, json({{"session_token", ""}}));
    Answer login = s.call("POST", "/api/auth/login", {{"email", kEmail}, {"password", kPassword}});
    ASSERT_EQ(login.status, 200) << login.body;
    token = login.body["session_token"];
    EXPECT_TRUE(token.starts_with("zs_")) << token;
    EXPECT_EQ(login.body, json({{"session_token", token},
                                {"uid", "1001"},  // the gateway's number, as text
                                {"email", kEmail},
                                {"energy_balance", 120}}));
    json sent = gateway_->requests("/v1/auth/login")[0];
    EXPECT_EQ(sent["json"],
              json({{"email", kEmail}, {"password", kPassword}, {"device_id", "dev-7"}}));

    auto doc = s.stored();
    EXPECT_EQ(doc.get("settings", "session_token"), token);
    EXPECT_EQ(doc.get("settings", "account_uid"), "1001");
    EXPECT_EQ(doc.get("settings", "power_balance"), "120");
    EXPECT_EQ(doc.get("settings", "theme"), "dark");
    EXPECT_EQ(doc.get("other", "keep"), "yes");
    // Owner-only: the mode bits here, an access list on Windows (which Wine does not
    // show as mode bits).
    if (testsupport::windows_build_dir().empty()) {
      struct stat st {};
      ASSERT_EQ(::stat(s.config().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(s.output().find(kPassword), std::string::npos);
    EXPECT_EQ(s.output().find(token), std::string::npos);
  }
  AccountServer s(gateway_env(*gateway_), nullptr, data.path());
  EXPECT_EQ(
      s.call("GET", "/api/auth/session").body,
      json(
          {{"session_token", token}, {"uid", "1001"}, {"email", kEmail}, {"energy_balance", 120}}));
  // The profile passes the gateway's object on and stores its balance; an answer
  // without a balance keeps the stored one.
  Answer profile = s.call("GET", "/api/account/profile");
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(profile.body["plan"]["name"], "专业版");
  EXPECT_EQ(gateway_->requests("/v1/auth/me")[0]["headers"]["authorization"], "Bearer " + token);
  gateway_->script("GET", "/v1/auth/me",
                   json::array({{{"json", {{"energy_balance", 75}}}}, {{"json", {{"uid", 1}}}}}));
  EXPECT_EQ(s.call("GET", "/api/account/profile").body, json({{"energy_balance", 75}}));
  EXPECT_EQ(s.call("GET", "/api/account/profile").body, json({{"uid", 1}}));
  EXPECT_EQ(s.call("GET", "/api/auth/session").body["energy_balance"], 75);
  EXPECT_EQ(s.stored().get("settings", "power_balance"), "75");

  for (int i = 0; i < 2; ++i) {  // the second time signed out already
    Answer out = s.call("POST", "/api/auth/logout");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, json({{"status", "logged_out"}}));
  }
  EXPECT_EQ(s.call("GET", "/api/auth/session").body, json({{"session_token", ""}}));
  auto doc = s.stored();
  for (const char* key : {"session_token", "account_uid", "account_email"})
    EXPECT_EQ(doc.get("settings", key), "") << key;
  EXPECT_EQ(doc.get("settings", "power_balance"), "0");
  EXPECT_EQ(doc.get("settings", "device_id"), "dev-7");
  EXPECT_EQ(doc.get("settings", "output_dir"), "/srv/out");
  EXPECT_EQ(s.call("GET", "/api/account/profile").body, json({{"error", "未登录"}}));
  EXPECT_EQ(gateway_->requests("/v1/auth/me").size(), 3u);  // none after logout
}

TEST_F(AccountRoutes, RegistrationAndPasswordResetFlows) {
  AccountServer s(gateway_env(*gateway_));
  const std::string email = "new.user@example.com";
  Answer code = s.call("POST", "/api/auth/register-code", {{"email", email}});
  EXPECT_EQ(code.status, 200);
  EXPECT_EQ(code.body, json({{"ok", true}, {"message", "验证码已发送，请查看邮箱"}}));
  Answer reg =
      s.call("POST", "/api/auth/register",
             {{"email", " " + email + " "}, {"password", "长密码ab123"}, {"code", "246810"}});
  ASSERT_EQ(reg.status, 200) << reg.body;  // 8 characters, 14 bytes
  EXPECT_EQ(reg.body["ok"], true);
  EXPECT_EQ(reg.body["uid"], "u2000");
  EXPECT_EQ(reg.body["email"], email);
  EXPECT_EQ(reg.body["energy_balance"], 20);
  EXPECT_EQ(s.call("GET", "/api/auth/session").body["session_token"], reg.body["session_token"]);

  EXPECT_EQ(s.call("POST", "/api/auth/reset-code", {{"email", kEmail}}).body["message"],
            "验证码已发送，请查看邮箱");
  Answer wrong = s.call("POST", "/api/auth/reset-confirm",
                        {{"email", kEmail}, {"code", "000000"}, {"password", "brand-new-pass"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, json({{"error", "验证码无效或已过期"}}));  // the gateway's "message"
  Answer reset = s.call("POST", "/api/auth/reset-confirm",
                        {{"email", kEmail}, {"code", "135790"}, {"password", "brand-new-pass"}});
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, json({{"ok", true}, {"message", "密码已重置，请使用新密码登录"}}));
  EXPECT_EQ(gateway_->requests("/v1/auth/password-reset/confirm")[1]["json"],
            json({{"email", kEmail}, {"code", "135790"}, {"password", "brand-new-pass"}}));
  EXPECT_EQ(
      s.call("POST", "/api/auth/login", {{"email", kEmail}, {"password", "brand-new-pass"}}).status,
      200);

  gateway_->set_state({{"login_uid_form", "user"}});
  EXPECT_EQ(s.call("POST", "/api/auth/login", {{"email", kEmail}, {"password", "brand-new-pass"}})
                .body["uid"],
            "1001");
}

TEST_F(AccountRoutes, LocalValidationNeverCallsTheGateway) {
  AccountServer s(gateway_env(*gateway_));
  struct Case {
    const char* method;
    const char* target;
    json body;
    int status;
    const char* error;
  };
  const std::string long_text(5000, 'x');
  const Case cases[] = {
      {"POST", "/api/auth/login", {{"email", kEmail}}, 400, "请输入邮箱和密码"},
      {"POST", "/api/auth/login", {{"email", "  "}, {"password", "p"}}, 400, "请输入邮箱和密码"},
      {"POST",
       "/api/auth/login",
       {{"email", kEmail}, {"password", 12345678}},
       400,
       "请输入邮箱和密码"},
      {"POST",
       "/api/auth/register",
       {{"email", kEmail}, {"password", "12345678"}},
       400,
       "请填写邮箱、验证码和密码"},
      {"POST",
       "/api/auth/register",
       {{"email", kEmail}, {"password", "1234567"}, {"code", "1"}},
       400,
       "密码至少需要8位"},
      {"POST", "/api/auth/register-code", json::object(), 400, "请输入邮箱"},
      {"POST", "/api/auth/reset-code", {{"email", " "}}, 400, "请输入邮箱"},
      {"POST",
       "/api/auth/reset-confirm",
       {{"email", kEmail}, {"code", "1"}},
       400,
       "请填写邮箱、验证码和新密码"},
      {"POST",
       "/api/auth/reset-confirm",
       {{"email", kEmail}, {"code", "1"}, {"password", "短密码"}},
       400,
       "密码至少需要8位"},
      {"GET", "/api/account/profile", nullptr, 401, "未登录"},
      {"POST", "/api/feedback", {{"content", " \n "}}, 400, "请填写反馈内容"},
      {"POST", "/api/feedback", {{"content", long_text}}, 401, "请先登录Zelvor电商账号"},
  };
  for (const Case& c : cases) {
    Answer a = s.call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(a.body, json({{"error", c.error}})) << c.target << " " << c.body;
  }
  EXPECT_EQ(gateway_->requests().size(), 0u);
  EXPECT_FALSE(fs::exists(s.config()));  // nothing was saved
}

// Every route that calls the gateway, the path it calls and the status its failures
// answer.
struct GatewayRoute {
  const char* method;
  const char* target;
  json body;
  const char* gateway_path;
  int failure_status;
  const char* prefix;  // before the failure text
};

std::vector<GatewayRoute> gateway_routes() {
  const json code_body = {{"email", kEmail}, {"code", "135790"}, {"password", "12345678"}};
  return {
      {"POST",
       "/api/auth/login",
       {{"email", kEmail}, {"password", kPassword}},
       "/v1/auth/login",
       401,
       ""},
      {"POST", "/api/auth/register", code_body, "/v1/auth/register", 400, ""},
      {"POST", "/api/auth/register-code", {{"email", kEmail}}, "/v1/auth/register-code", 400, ""},
      {"POST",
       "/api/auth/reset-code",
       {{"email", kEmail}},
       "/v1/auth/password-reset/request",
       400,
       ""},
      {"POST", "/api/auth/reset-confirm", code_body, "/v1/auth/password-reset/confirm", 400, ""},
      {"GET", "/api/account/profile", nullptr, "/v1/auth/me", 500, ""},
      {"POST", "/api/feedback", {{"content", "好用"}}, "/v1/feedback", 502, "反馈提交失败："},
      {"GET", "/api/updates/check", nullptr, "/api/v1/updates/check", 500, ""},
  };
}

// The gateway's refusals reach the user as its own texts (an HTML page is no transport
// failure, so feedback does not try the second address); nothing is stored.
TEST_F(AccountRoutes, GatewayRefusalsOnEveryRoute) {
  AccountServer s(gateway_env(*gateway_),
                  "[settings]\nsession_token = zs_stale\ndevice_id = dev-7\n");
  const std::string before = app::read_file_bytes(s.config());
  const std::string page =
      "<html><body><h1>500 Internal Server Error</h1>" + std::string(400, '.') + "</body></html>";
  const std::pair<json, std::string> refusals[] = {
      {{{"status", 401}, {"json", {{"error", "登录已过期，请重新登录"}}}},
       "登录已过期，请重新登录"},
      {{{"status", 500}, {"text", page}, {"content_type", "text/html"}},
       "HTTP 500: " + page.substr(0, 200)},
  };
  for (const GatewayRoute& r : gateway_routes()) {
    for (const auto& [answer, text] : refusals) {
      gateway_->reset();
      gateway_->script(r.method, r.gateway_path, json::array({answer}));
      Answer a = s.call(r.method, r.target, r.body);
      EXPECT_EQ(a.status, r.failure_status) << r.target << " " << answer;
      EXPECT_EQ(a.body, json({{"error", r.prefix + text}})) << r.target;
      EXPECT_EQ(gateway_->requests().size(), 1u) << r.target;
    }
  }
  // An answer whose balance cannot be read is a failed sign-in too.
  for (const json& balance : {json("abc"), json(10000000000000000000ull), json::array()}) {
    gateway_->script(
        "POST", "/v1/auth/login",
        json::array(
            {{{"json", {{"session_token", "zs_new"}, {"uid", 5}, {"energy_balance", balance}}}}}));
    Answer a = s.call("POST", "/api/auth/login", {{"email", kEmail}, {"password", kPassword}});
    EXPECT_EQ(a.status, 401) << balance;
    EXPECT_EQ(a.body, json({{"error", "账号能量余额无法识别：" + balance.dump()}}));
  }
  EXPECT_EQ(app::read_file_bytes(s.config()), before);
  // Traces of the 5xx answers name the status only: the gateway's text (which may echo
  // what was sent) and the password stay out of every output.
  const std::string output = s.output();
  EXPECT_NE(output.find("gateway HTTP 500"), std::string::npos) << output;
  for (const std::string& secret : {std::string("登录已过期"), std::string(kPassword)})
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
}

// An unreachable gateway and one whose certificate is not trusted: the network texts,
// and nothing reaches the untrusted one.
TEST_F(AccountRoutes, UnreachableAndUntrustedGatewayOnEveryRoute) {
  const std::string closed = "https://127.0.0.1:" + std::to_string(testsupport::free_port());
  FakeGateway untrusted(FakeGateway::Cert::kSelfSigned);
  auto untrusted_env = untrusted.env();
  untrusted_env["ZELVOR_CA_BUNDLE"] = gateway_->ca_path();  // trusts our CA, not that one
  const std::pair<std::map<std::string, std::string>, std::string> setups[] = {
      {{{"ZELVOR_CA_BUNDLE", gateway_->ca_path()},
        {"ZELVOR_GATEWAY_BASE_URL", closed},
        {"ZELVOR_DIRECT_BASE_URL", closed}},
       "网络错误："},
      {untrusted_env, "SSL 连接失败，请检查网络"},
  };
  for (const auto& [env, text] : setups) {
    AccountServer s(env, "[settings]\nsession_token = zs_stale\n");
    for (const GatewayRoute& r : gateway_routes()) {
      Answer a = s.call(r.method, r.target, r.body);
      EXPECT_EQ(a.status, r.failure_status) << r.target;
      const std::string error = a.body.value("error", "");
      EXPECT_EQ(error.rfind(r.prefix + text, 0), 0u) << r.target << " " << error;
    }
  }
  EXPECT_EQ(untrusted.requests().size(), 0u);
}

TEST_F(AccountRoutes, FeedbackTriesTheGatewayAddressOnlyAfterATransportFailure) {
  auto env = gateway_env(*gateway_);
  env["ZELVOR_DIRECT_BASE_URL"] = gateway_->other_host_url();  // same fake, host "localhost"
  AccountServer s(env, "[settings]\ndevice_id = dev-7\n");
  ASSERT_EQ(s.call("POST", "/api/auth/login", {{"email", kEmail}, {"password", kPassword}}).status,
            200);
  const std::string token = s.call("GET", "/api/auth/session").body["session_token"];

  std::string content;
  for (int i = 0; i < 2500; ++i) content += "反馈";  // 5000 characters
  const json body = {{"content", "  " + content + "\n"},
                     {"contact", "  " + std::string(300, 'c') + " "},
                     {"platform", std::string(50, 'p')}};
  gateway_->script("POST", "/v1/feedback", json::array({{{"fail", "reset"}}}));
  Answer ok = s.call("POST", "/api/feedback", body);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, json({{"ok", true}, {"id", "fb-1"}, {"message", "感谢反馈"}}));
  json seen = gateway_->requests("/v1/feedback");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["host"], "localhost:" + std::to_string(gateway_->port()));  // direct first
  EXPECT_EQ(seen[1]["host"], "127.0.0.1:" + std::to_string(gateway_->port()));
  EXPECT_EQ(seen[1]["json"], json({{"content", content.substr(0, 4000 * 3)},
                                   {"contact", std::string(200, 'c')},
                                   {"app_version", "0.10.9"},
                                   {"platform", std::string(40, 'p')}}));
  EXPECT_EQ(seen[1]["headers"]["authorization"], "Bearer " + token);
  EXPECT_EQ(seen[1]["headers"]["x-device-id"], "dev-7");
  EXPECT_EQ(seen[1]["headers"]["x-plugin-version"], "zelvor-ecommerce/0.10.9");

  // A refusal by the direct address is final; a transport failure on both gives the
  // last one's text.
  gateway_->reset();
  gateway_->script(
      "POST", "/v1/feedback",
      json::array({{{"status", 401}, {"json", {{"error", "登录已过期，请重新登录"}}}}}));
  Answer refused = s.call("POST", "/api/feedback", {{"content", "x"}});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, json({{"error", "反馈提交失败：登录已过期，请重新登录"}}));
  EXPECT_EQ(gateway_->requests("/v1/feedback").size(), 1u);
  gateway_->script("POST", "/v1/feedback", json::array({{{"fail", "reset"}}}), true);
  Answer both = s.call("POST", "/api/feedback", {{"content", "x"}});
  EXPECT_EQ(both.status, 502);
  EXPECT_EQ(both.body.value("error", "").rfind("反馈提交失败：网络错误：", 0), 0u) << both.body;
  EXPECT_EQ(gateway_->requests("/v1/feedback").size(), 3u);
}

TEST_F(AccountRoutes, UpdateCheckPassesTheGatewaysAnswerOn) {
  AccountServer s(gateway_env(*gateway_));
  Answer newer = s.call("GET", "/api/updates/check");
  EXPECT_EQ(newer.status, 200);
  EXPECT_EQ(newer.body, json({{"update_available", true},
                              {"latest_version", "0.11.0"},
                              {"download_url", gateway_->base_url() + "/media/Zelvor-0.11.0.dmg"},
                              {"release_notes", "修复已知问题，提升生成速度"},
                              {"file_size_mb", 182.4}}));
  json sent = gateway_->requests("/api/v1/updates/check")[0];
  EXPECT_EQ(sent["query"], json({{"platform", "macos"}, {"current_version", "0.10.9"}}));
  EXPECT_EQ(sent["headers"]["user-agent"], "ZelvorEcommerce/0.10.9");

  gateway_->set_state({{"latest_version", "0.10.9"}});
  EXPECT_EQ(s.call("GET", "/api/updates/check").body, json({{"update_available", false}}));
  gateway_->script("GET", "/api/v1/updates/check",
                   json::array({{{"json", {{"update_available", "yes"}}}}}));
  EXPECT_EQ(s.call("GET", "/api/updates/check").body, json({{"update_available", false}}));
}

}  // namespace

namespace {

// One request of the saving loop: which op and, for the output folder, its index.
enum class Op { kOutputDir, kLogin, kLogout };

// SIGKILL while the output-folder, login and logout routes save: every start finds a
// whole config.ini with the values of the last answered save or of the one in flight,
// the account fields of one sign-in or sign-out together, and the foreign keys kept.
TEST_F(AccountRoutes, SettingsSurviveSigkillWhileRoutesSave) {
  testsupport::TempDir data;
  const fs::path out = fs::path(data.path()) / "out";
  {
    std::ofstream(fs::path(data.path()) / "config.ini")
        << "[settings]\ndevice_id = dev-7\nforeign = 1\n\n[other]\nkeep = yes\n";
  }
  std::mt19937 rng(20261224);
  int kills_mid_save = 0, answered_total = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    AccountServer s(gateway_env(*gateway_), nullptr, data.path());
    for (const auto& line : s.server().process().lines())
      EXPECT_EQ(line.find("config_"), std::string::npos) << line;  // no repair, nothing ignored
    const json session = s.call("GET", "/api/auth/session").body;
    const std::string before_folder = app::load_ini(fs::path(data.path()) / "config.ini", nullptr)
                                          .get("settings", "output_dir")
                                          .value_or("");

    std::atomic<bool> stop = false;
    std::vector<std::pair<Op, int>> sent;  // in order; the last may be unanswered
    std::atomic<int> answered = 0;
    std::thread client([&] {
      for (int j = 0; !stop; ++j) {
        const Op op = static_cast<Op>(j % 3);
        sent.push_back({op, j});
        // The request in flight when the server is killed has no answer; under Wine its
        // connection stays open after the kill, so it ends by silence: a short one.
        constexpr int kSilenceMs = 10000;
        Answer a =
            op == Op::kOutputDir
                ? s.call(
                      "POST", "/api/settings/output-dir",
                      {{"path",
                        (out / ("r" + std::to_string(round) + "-" + std::to_string(j))).string()}},
                      kSilenceMs)
            : op == Op::kLogin ? s.call("POST", "/api/auth/login",
                                        {{"email", kEmail}, {"password", kPassword}}, kSilenceMs)
                               : s.call("POST", "/api/auth/logout", nullptr, kSilenceMs);
        if (a.status != 200) return;
        answered = static_cast<int>(sent.size());
      }
    });
    // Kill at a random moment once a random number of saves went through.
    const int target = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < 5000 && answered < target; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    s.server().process().send_signal(SIGKILL);
    s.server().process().wait_exit();
    stop = true;
    client.join();
    ASSERT_GT(answered, 0);
    if (answered < static_cast<int>(sent.size())) ++kills_mid_save;
    answered_total += answered;

    std::vector<std::string> repairs;
    auto doc = app::load_ini(fs::path(data.path()) / "config.ini",
                             [&](const std::string& m) { repairs.push_back(m); });
    ASSERT_TRUE(repairs.empty()) << repairs.front();
    // Old: what the last answered save of each kind left (or the file before the round);
    // new: what the request in flight would leave.
    const std::string signed_out = "||0", signed_in = std::string("1001|") + kEmail + "|120";
    auto folder_of = [&](int j) {
      return (out / ("r" + std::to_string(round) + "-" + std::to_string(j))).string();
    };
    std::set<std::string> folders = {before_folder},
                          accounts = {session["session_token"] == "" ? signed_out : signed_in};
    for (int i = 0; i < answered; ++i) {
      auto [op, j] = sent[i];
      if (op == Op::kOutputDir)
        folders = {folder_of(j)};
      else
        accounts = {op == Op::kLogin ? signed_in : signed_out};
    }
    if (answered < static_cast<int>(sent.size())) {
      auto [op, j] = sent[answered];
      if (op == Op::kOutputDir)
        folders.insert(folder_of(j));
      else
        accounts.insert(op == Op::kLogin ? signed_in : signed_out);
    }
    EXPECT_TRUE(folders.count(doc.get("settings", "output_dir").value_or("")))
        << doc.get("settings", "output_dir").value_or("(none)");
    const std::string token = doc.get("settings", "session_token").value_or("");
    const std::string account = doc.get("settings", "account_uid").value_or("?") + "|" +
                                doc.get("settings", "account_email").value_or("?") + "|" +
                                doc.get("settings", "power_balance").value_or("?");
    EXPECT_TRUE(accounts.count(account)) << account;
    EXPECT_EQ(token.empty(), account == signed_out) << token;
    EXPECT_EQ(doc.get("settings", "device_id"), "dev-7");
    EXPECT_EQ(doc.get("settings", "foreign"), "1");
    EXPECT_EQ(doc.get("other", "keep"), "yes");
  }
  if (testsupport::windows_build_dir().empty()) {  // owner-only: see above
    struct stat st {};
    ASSERT_EQ(::stat((fs::path(data.path()) / "config.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  std::printf("rounds killed with a request in flight: %d of 20; %d saves answered\n",
              kills_mid_save, answered_total);
}

}  // namespace
