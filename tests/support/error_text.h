// The user text of the AppError a call throws, "(no error)" when it returns: for tests
// that compare the message a user would be shown.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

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

// The same for a validation error: fails the test when the error has another code.
inline std::string invalid_input_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const app::AppError& e) {
    EXPECT_EQ(e.code(), app::ErrorCode::kInvalidInput) << e.user_text();
    return e.user_text();
  }
  return "(no error)";
}

}  // namespace testsupport
