// The account service client: sign-in, registration, password reset, profile, feedback
// and the update check, as calls to the remote gateway through api_request. Nothing
// here keeps state or logs; the caller stores the session (AppState) after a success.
// Every call throws ApiError with the user's text when the gateway refuses or cannot be
// reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/account/api_request.h"

namespace app::account {

// What a successful sign-in or registration leaves to store.
struct Session {
  std::string session_token;  // empty when the answer had none
  std::string uid;            // as text
  int64_t energy_balance = 0;
};

// POST /v1/auth/login {email, password, device_id}. The user id is the answer's "uid",
// else "user"."uid"; a balance that is not a whole number throws ApiError.
Session api_login(std::string_view email, std::string_view password, std::string_view device_id);
// POST /v1/auth/register {email, password, code}; id and balance from "user".
Session api_register(std::string_view email, std::string_view password, std::string_view code);
// POST /v1/auth/register-code {email}.
void api_request_registration_code(std::string_view email);
// POST /v1/auth/password-reset/request {email}.
void api_password_reset_request(std::string_view email);
// POST /v1/auth/password-reset/confirm {email, code, password}.
void api_password_reset_confirm(std::string_view email, std::string_view code,
                                std::string_view new_password);
// GET /v1/auth/me with "Authorization: Bearer {token}"; the answer as it is.
nlohmann::json api_profile(std::string_view session_token);

// The energy balance of an answer object's "energy_balance": whole numbers (also as
// decimal text; fractions are dropped), nothing when missing or null; throws ApiError
// for anything else.
std::optional<int64_t> read_energy_balance(const nlohmann::json& answer);

// Longest parts of a feedback message, in characters.
inline constexpr size_t FEEDBACK_CONTENT_LIMIT = 4000;
inline constexpr size_t FEEDBACK_CONTACT_LIMIT = 200;
inline constexpr size_t FEEDBACK_PLATFORM_LIMIT = 40;

struct Feedback {
  std::string content;  // trimmed by the caller, not empty
  std::string contact;
  std::string platform;
};

// POST /v1/feedback {content, contact, app_version, platform} with the session headers,
// to the direct base address and, after a failure that cannot have reached it (the
// retryable-network test), to the gateway base address. Returns the answer as it is;
// throws the last ApiError.
nlohmann::json send_feedback(const Feedback& feedback, std::string_view session_token,
                             std::string_view device_id);

// GET /api/v1/updates/check?platform=macos&current_version={version}: the answer with
// "update_available" true and every field of the gateway's answer when the gateway
// says so, else {"update_available": false}.
nlohmann::json check_for_update();

}  // namespace app::account
