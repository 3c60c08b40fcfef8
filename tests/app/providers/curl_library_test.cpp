#include "app/providers/detail/curl_library.h"

#include <gtest/gtest.h>

#include <string>

#include "app/common/error.h"

namespace app::providers::detail {
namespace {

// The user's text of the error load_curl_api throws for `library` (empty if it loads).
std::string load_failure(const char* library) {
  try {
    load_curl_api(library);
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kUnavailable);
    return e.user_text();
  }
  return {};
}

TEST(CurlLibrary, MissingLibraryOrFunctionIsUnavailableInChinese) {
  const std::string missing = load_failure("libzelvor-no-such-curl.so.4");
  EXPECT_EQ(missing.rfind("无法加载网络库 libzelvor-no-such-curl.so.4，外部服务暂不可用：", 0), 0u)
      << missing;
  // A real library that is not libcurl: the first function it lacks is named.
  const std::string not_curl = load_failure("libz.so.1");
  EXPECT_EQ(not_curl.rfind("无法加载网络库 libz.so.1，", 0), 0u) << not_curl;
  EXPECT_NE(not_curl.find("curl_global_init"), std::string::npos) << not_curl;
}

}  // namespace
}  // namespace app::providers::detail
