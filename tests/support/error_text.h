// The user text of the AppError a call throws, "(no error)" when it returns: for tests
// that compare the message a user would be shown.
#pragma once

#include <functional>
#include <string>

#include "app/common/error.h"

namespace testsupport {

inline std::string thrown_user_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const app::AppError& e) {
    return e.user_text();
  }
  return "(no error)";
}

}  // namespace testsupport
