#include "app/account/account.h"

#include <cmath>
#include <limits>

#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/utf8.h"
#include "app/gateway/gateway.h"

namespace app::account {
namespace {

using nlohmann::json;

json post(const std::string& base, const char* path, json body,
          providers::HeaderList headers = {}) {
  ApiCall call;
  call.method = "POST";
  call.url = base + path;
  call.body = std::move(body);
  call.headers = std::move(headers);
  return api_request(call);
}

json get(std::string url, providers::HeaderList headers = {}) {
  ApiCall call;
  call.url = std::move(url);
  call.headers = std::move(headers);
  return api_request(call);
}

json post_gateway(const char* path, json body) {
  return post(gateway::gateway_base_url(), path, std::move(body));
}

// Ids arrive as text or as numbers; both are kept as text.
std::string as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
      return std::to_string(static_cast<long long>(d));
    return v.dump();
  }
  if (v.is_null()) return "";
  return v.dump();
}

std::string session_token_of(const json& answer) {
  return as_text(json_member(answer, "session_token"));
}

}  // namespace

std::optional<int64_t> read_energy_balance(const json& answer) {
  const json& v = json_member(answer, "energy_balance");
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) {  // before is_number_integer, which also holds for these
    if (v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9e18) return static_cast<int64_t>(d);  // toward zero
  }
  long long n = 0;
  if (v.is_string() && parse_int(v.get<std::string>(), n)) return n;
  throw ApiError("账号能量余额无法识别：" + utf8_prefix(v.dump(), 100), 0);
}

Session api_login(std::string_view email, std::string_view password, std::string_view device_id) {
  json answer = post_gateway(gateway::PATH_LOGIN,
                             {{"email", email}, {"password", password}, {"device_id", device_id}});
  Session s;
  s.session_token = session_token_of(answer);
  const json& uid = json_member(answer, "uid");
  s.uid = as_text(uid.is_null() || (uid.is_string() && uid.get<std::string>().empty())
                      ? json_member(json_member(answer, "user"), "uid")
                      : uid);
  s.energy_balance = read_energy_balance(answer).value_or(0);
  return s;
}

Session api_register(std::string_view email, std::string_view password, std::string_view code) {
  json answer = post_gateway(gateway::PATH_REGISTER,
                             {{"email", email}, {"password", password}, {"code", code}});
  const json& user = json_member(answer, "user");
  Session s;
  s.session_token = session_token_of(answer);
  s.uid = as_text(json_member(user, "uid"));
  s.energy_balance = read_energy_balance(user).value_or(0);
  return s;
}

void api_request_registration_code(std::string_view email) {
  post_gateway(gateway::PATH_REGISTER_CODE, {{"email", email}});
}

void api_password_reset_request(std::string_view email) {
  post_gateway(gateway::PATH_PASSWORD_RESET_REQUEST, {{"email", email}});
}

void api_password_reset_confirm(std::string_view email, std::string_view code,
                                std::string_view new_password) {
  post_gateway(gateway::PATH_PASSWORD_RESET_CONFIRM,
               {{"email", email}, {"code", code}, {"password", new_password}});
}

json api_profile(std::string_view session_token) {
  return get(gateway::gateway_base_url() + gateway::PATH_ME,
             {{"Authorization", "Bearer " + std::string(session_token)}});
}

json send_feedback(const Feedback& feedback, std::string_view session_token,
                   std::string_view device_id) {
  providers::HeaderList headers;
  try {
    headers = gateway::build_request_headers(gateway::UNIFIED_ROUTE, session_token, device_id);
  } catch (const AppError&) {
    headers = {{"Authorization", "Bearer " + std::string(session_token)}};
  }
  const json body = {{"content", utf8_prefix(feedback.content, FEEDBACK_CONTENT_LIMIT)},
                     {"contact", utf8_prefix(trim(feedback.contact), FEEDBACK_CONTACT_LIMIT)},
                     {"app_version", gateway::app_version()},
                     {"platform", utf8_prefix(feedback.platform, FEEDBACK_PLATFORM_LIMIT)}};
  try {
    return post(gateway::direct_base_url(), gateway::PATH_FEEDBACK, body, headers);
  } catch (const ApiError& e) {
    if (!gateway::_is_retryable_network_error(e)) throw;
  }
  return post(gateway::gateway_base_url(), gateway::PATH_FEEDBACK, body, headers);
}

json check_for_update() {
  const std::string url = gateway::gateway_base_url() + gateway::PATH_UPDATE_CHECK +
                          "?platform=macos&current_version=" + gateway::app_version();
  json answer = get(url);
  if (json_member(answer, "update_available") != true) return {{"update_available", false}};
  json out = {{"update_available", true}};
  for (auto& [key, value] : answer.items()) out[key] = value;
  return out;
}

}  // namespace app::account
