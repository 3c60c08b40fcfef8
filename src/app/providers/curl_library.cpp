#include "app/providers/detail/curl_library.h"

#include <string>

#include "app/common/error.h"
#include "app/platform/dynamic_library.h"

namespace app::providers::detail {
namespace {

[[noreturn]] void fail(const char* library, const std::string& reason) {
  throw AppError(ErrorCode::kUnavailable,
                 std::string("无法加载网络库 ") + library + "，外部服务暂不可用：" + reason,
                 nlohmann::json::object(), std::string("dlopen ") + library + ": " + reason);
}

template <typename Function>
void resolve(const platform::DynamicLibrary& lib, const char* library, const char* name,
             Function& out) {
  std::string why;
  void* symbol = lib.symbol(name, why);
  if (!symbol) fail(library, why);
  out = reinterpret_cast<Function>(symbol);
}

}  // namespace

CurlApi load_curl_api(const char* library) {
  // curl's symbols serve only this table, never other libraries' look-ups.
  std::string why;
  std::unique_ptr<platform::DynamicLibrary> handle = platform::DynamicLibrary::open(library, why);
  if (!handle) fail(library, why.empty() ? "未知原因" : why);
  CurlApi api;
  resolve(*handle, library, "curl_global_init", api.global_init);
  resolve(*handle, library, "curl_version_info", api.version_info);
  resolve(*handle, library, "curl_easy_init", api.easy_init);
  resolve(*handle, library, "curl_easy_setopt", api.easy_setopt);
  resolve(*handle, library, "curl_easy_perform", api.easy_perform);
  resolve(*handle, library, "curl_easy_getinfo", api.easy_getinfo);
  resolve(*handle, library, "curl_easy_strerror", api.easy_strerror);
  resolve(*handle, library, "curl_easy_cleanup", api.easy_cleanup);
  resolve(*handle, library, "curl_slist_append", api.slist_append);
  resolve(*handle, library, "curl_slist_free_all", api.slist_free_all);
  handle->keep_loaded();  // the table's functions live as long as the process
  return api;
}

const CurlApi& curl_api() {
  // A throwing initialiser leaves the static unset, so the next call loads again.
  static const CurlApi api = [] {
    CurlApi loaded = load_curl_api(kCurlLibraryName);
    if (CURLcode rc = loaded.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      fail(kCurlLibraryName, std::string("curl_global_init: ") + loaded.easy_strerror(rc));
    return loaded;
  }();
  return api;
}

}  // namespace app::providers::detail
