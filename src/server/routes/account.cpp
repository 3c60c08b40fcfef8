// The account routes: the stored session, sign-in, registration, password reset,
// sign-out, the profile and feedback. The session lives in AppState and is saved after
// every change. Nothing here logs: passwords and tokens appear only in the answers.
#include "app/account/account.h"
#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/utf8.h"
#include "server/routes/routes.h"
#include "server/server_context.h"

namespace server::routes {
namespace {

using app::AppError;
using app::ErrorCode;
using app::account::ApiError;
using nlohmann::json;

constexpr size_t kMinPasswordChars = 8;

json session_answer(const Settings& s) {
  return {{"session_token", s.session_token},
          {"uid", s.account_uid},
          {"email", s.account_email},
          {"energy_balance", s.energy_balance}};
}

// Stores a new session and returns what is now stored.
Settings sign_in(AppState& state, const app::account::Session& session, const std::string& email) {
  state.update([&](Settings& s) {
    s.session_token = session.session_token;
    s.account_uid = session.uid;
    s.account_email = email;
    s.energy_balance = session.energy_balance;
  });
  return state.settings();
}

void check_password_length(const std::string& password) {
  if (app::utf8_length(password) < kMinPasswordChars)
    throw AppError(ErrorCode::kInvalidInput, "密码至少需要8位");
}

// Runs a gateway call; its failure ends the request with `code` and the failure text.
template <typename Call>
auto gateway_call(ErrorCode code, Call&& call) {
  try {
    return call();
  } catch (const ApiError& e) {
    throw AppError(code, e.what(), json::object(), e.trace_detail());
  }
}

json code_sent() { return {{"ok", true}, {"message", "验证码已发送，请查看邮箱"}}; }

}  // namespace

ApiResponse auth_session(ApiRequest& req) {
  const Settings s = req.ctx.app_state->settings();
  if (s.session_token.empty()) return {200, {{"session_token", ""}}};
  return {200, session_answer(s)};
}

ApiResponse auth_login(ApiRequest& req) {
  const json& body = req.body();
  const std::string email = app::trim(app::string_member(body, "email"));
  const std::string password = app::string_member(body, "password");
  if (email.empty() || password.empty())
    throw AppError(ErrorCode::kInvalidInput, "请输入邮箱和密码");
  AppState& state = *req.ctx.app_state;
  const std::string device_id = state.settings().device_id;
  auto session = gateway_call(ErrorCode::kNotSignedIn,
                              [&] { return app::account::api_login(email, password, device_id); });
  return {200, session_answer(sign_in(state, session, email))};
}

ApiResponse auth_register(ApiRequest& req) {
  const json& body = req.body();
  const std::string email = app::trim(app::string_member(body, "email"));
  const std::string password = app::string_member(body, "password");
  const std::string code = app::trim(app::string_member(body, "code"));
  if (email.empty() || password.empty() || code.empty())
    throw AppError(ErrorCode::kInvalidInput, "请填写邮箱、验证码和密码");
  check_password_length(password);
  auto session = gateway_call(ErrorCode::kInvalidInput,
                              [&] { return app::account::api_register(email, password, code); });
  json answer = session_answer(sign_in(*req.ctx.app_state, session, email));
  answer["ok"] = true;
  return {200, std::move(answer)};
}

ApiResponse auth_register_code(ApiRequest& req) {
  const std::string email = app::trim(app::string_member(req.body(), "email"));
  if (email.empty()) throw AppError(ErrorCode::kInvalidInput, "请输入邮箱");
  gateway_call(ErrorCode::kInvalidInput,
               [&] { app::account::api_request_registration_code(email); });
  return {200, code_sent()};
}

ApiResponse auth_reset_code(ApiRequest& req) {
  const std::string email = app::trim(app::string_member(req.body(), "email"));
  if (email.empty()) throw AppError(ErrorCode::kInvalidInput, "请输入邮箱");
  gateway_call(ErrorCode::kInvalidInput, [&] { app::account::api_password_reset_request(email); });
  return {200, code_sent()};
}

ApiResponse auth_reset_confirm(ApiRequest& req) {
  const json& body = req.body();
  const std::string email = app::trim(app::string_member(body, "email"));
  const std::string code = app::trim(app::string_member(body, "code"));
  const std::string password = app::string_member(body, "password");
  if (email.empty() || code.empty() || password.empty())
    throw AppError(ErrorCode::kInvalidInput, "请填写邮箱、验证码和新密码");
  check_password_length(password);
  gateway_call(ErrorCode::kInvalidInput,
               [&] { app::account::api_password_reset_confirm(email, code, password); });
  return {200, {{"ok", true}, {"message", "密码已重置，请使用新密码登录"}}};
}

ApiResponse auth_logout(ApiRequest& req) {
  // Only the account fields go: the device id and the output folder stay.
  req.ctx.app_state->update([](Settings& s) {
    s.session_token.clear();
    s.account_uid.clear();
    s.account_email.clear();
    s.energy_balance = 0;
  });
  return {200, {{"status", "logged_out"}}};
}

ApiResponse account_profile(ApiRequest& req) {
  AppState& state = *req.ctx.app_state;
  const std::string token = state.settings().session_token;
  if (token.empty()) throw AppError(ErrorCode::kNotSignedIn, "未登录");
  json profile =
      gateway_call(ErrorCode::kInternal, [&] { return app::account::api_profile(token); });
  std::optional<int64_t> balance;
  try {
    balance = app::account::read_energy_balance(profile);
  } catch (const ApiError&) {
    // An unreadable balance keeps the stored one; the profile itself is still shown.
  }
  state.update([&](Settings& s) {
    if (balance) s.energy_balance = *balance;
  });
  return {200, std::move(profile)};
}

ApiResponse feedback(ApiRequest& req) {
  const json& body = req.body();
  app::account::Feedback fb{app::trim(app::string_member(body, "content")),
                            app::string_member(body, "contact"),
                            app::string_member(body, "platform")};
  if (fb.content.empty()) throw AppError(ErrorCode::kInvalidInput, "请填写反馈内容");
  const Settings s = req.ctx.app_state->settings();
  if (s.session_token.empty()) throw AppError(ErrorCode::kNotSignedIn, "请先登录Zelvor电商账号");
  try {
    return {200, app::account::send_feedback(fb, s.session_token, s.device_id)};
  } catch (const ApiError& e) {
    throw AppError(ErrorCode::kUpstream, std::string("反馈提交失败：") + e.what(), json::object(),
                   e.trace_detail());
  }
}

}  // namespace server::routes
