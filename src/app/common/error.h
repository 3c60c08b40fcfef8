// The one error type of the back end: a closed code, the user's text (UTF-8,
// usually Chinese) and a log detail that never holds a secret. Code that ends a
// request throws AppError; the API frame maps the code to an HTTP status.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace app {

enum class ErrorCode {
  kInvalidInput,    // 400
  kNotSignedIn,     // 401
  kForbidden,       // 403
  kNotFound,        // 404
  kConflict,        // 409
  kInternal,        // 500
  kNotImplemented,  // 501
  kUpstream,        // 502
  kUnavailable,     // 503
  kTimeout,         // 504
};

class AppError : public std::runtime_error {
 public:
  // `user_text` is what the user reads; `extra` holds fields a Part adds beside
  // "error" in the answer body (for example "details").
  AppError(ErrorCode code, std::string user_text, nlohmann::json extra = nlohmann::json::object(),
           std::string detail = {});

  ErrorCode code() const { return code_; }
  const std::string& user_text() const { return user_text_; }
  const nlohmann::json& extra() const { return extra_; }
  const std::string& detail() const { return detail_; }

 private:
  ErrorCode code_;
  std::string user_text_;
  nlohmann::json extra_;
  std::string detail_;
};

// HTTP status of a code (400, 401, ... as in the comments above).
int http_status(ErrorCode code);

// What a system error (an errno value or an error code of the system category) means to
// the user and what to do about it, in Chinese, followed by the system's own words in
// brackets: "路径中有一段是文件，不是文件夹，请换一个文件夹（Not a directory）".
std::string system_error_text(const std::error_code& code);
std::string system_error_text(int errno_value);

// The readable name of an exception's dynamic type for traces ("app::AppError",
// "std::filesystem::__cxx11::filesystem_error"); the raw name when it cannot be demangled.
std::string type_name(const std::exception& e);

}  // namespace app
