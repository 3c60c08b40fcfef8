#include "app/common/error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace app {

AppError::AppError(ErrorCode code, std::string user_text, nlohmann::json extra, std::string detail)
    : std::runtime_error(user_text),
      code_(code),
      user_text_(std::move(user_text)),
      extra_(std::move(extra)),
      detail_(std::move(detail)) {}

int http_status(ErrorCode code) {
  switch (code) {
    case ErrorCode::kInvalidInput:
      return 400;
    case ErrorCode::kNotSignedIn:
      return 401;
    case ErrorCode::kForbidden:
      return 403;
    case ErrorCode::kNotFound:
      return 404;
    case ErrorCode::kConflict:
      return 409;
    case ErrorCode::kInternal:
      return 500;
    case ErrorCode::kNotImplemented:
      return 501;
    case ErrorCode::kUpstream:
      return 502;
    case ErrorCode::kUnavailable:
      return 503;
    case ErrorCode::kTimeout:
      return 504;
  }
  return 500;
}

std::string type_name(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return out;
}

}  // namespace app
