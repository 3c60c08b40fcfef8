// The user text of the validation error a call throws ("<no error>" when it returns);
// fails the test when the error is of another kind.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/common/error.h"

namespace generation_test {

inline std::string invalid_input_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const app::AppError& e) {
    EXPECT_EQ(e.code(), app::ErrorCode::kInvalidInput) << e.user_text();
    return e.user_text();
  }
  return "<no error>";
}

}  // namespace generation_test
