#include "app/providers/detail/curl_library.h"

#include <dlfcn.h>

#include <string>

#include "app/common/error.h"

namespace app::providers::detail {
namespace {

[[noreturn]] void fail(const char* library, const std::string& reason) {
  throw AppError(ErrorCode::kUnavailable,
                 std::string("无法加载网络库 ") + library + "，外部服务暂不可用：" + reason,
                 nlohmann::json::object(), std::string("dlopen ") + library + ": " + reason);
}

template <typename Function>
void resolve(void* handle, const char* library, const char* name, Function& out) {
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (!symbol) {
    const char* why = ::dlerror();
    fail(library, why ? why : std::string("缺少函数 ") + name);
  }
  out = reinterpret_cast<Function>(symbol);
}

}  // namespace

CurlApi load_curl_api(const char* library) {
  // RTLD_LOCAL: curl's symbols serve only this table, never other libraries' look-ups.
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    fail(library, why ? why : "未知原因");
  }
  CurlApi api;
  try {
    resolve(handle, library, "curl_global_init", api.global_init);
    resolve(handle, library, "curl_version_info", api.version_info);
    resolve(handle, library, "curl_easy_init", api.easy_init);
    resolve(handle, library, "curl_easy_setopt", api.easy_setopt);
    resolve(handle, library, "curl_easy_perform", api.easy_perform);
    resolve(handle, library, "curl_easy_getinfo", api.easy_getinfo);
    resolve(handle, library, "curl_easy_strerror", api.easy_strerror);
    resolve(handle, library, "curl_easy_cleanup", api.easy_cleanup);
    resolve(handle, library, "curl_slist_append", api.slist_append);
    resolve(handle, library, "curl_slist_free_all", api.slist_free_all);
  } catch (...) {
    ::dlclose(handle);
    throw;
  }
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
