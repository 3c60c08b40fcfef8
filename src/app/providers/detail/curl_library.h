// libcurl loaded on first use instead of at process start: linking it would map its
// long chain of dependent libraries (TLS, Kerberos, LDAP, SSH, ...) into every start of
// the back end, most of which never makes an outbound call. The headers give the types;
// the functions are resolved from the shared library.
#pragma once

#include <curl/curl.h>

namespace app::providers::detail {

// The libcurl functions the transfers use, resolved from one loaded library.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The shared library loaded by curl_api() (on Windows the DLL beside the executable).
#if defined(_WIN32)
inline constexpr const char* kCurlLibraryName = "libcurl.dll";
#elif defined(__APPLE__)
inline constexpr const char* kCurlLibraryName = "libcurl.4.dylib";
#else
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";
#endif

// Opens `library` and resolves every function of CurlApi. The library stays loaded for
// the life of the process. Throws AppError (kUnavailable, Chinese text naming the
// library and the loader's reason) when it cannot be opened or lacks a function.
CurlApi load_curl_api(const char* library);

// The process-wide libcurl: loaded and globally initialised by the first call, then
// returned as is. Thread-safe. A failed load throws as load_curl_api does and is tried
// again by the next call.
const CurlApi& curl_api();

}  // namespace app::providers::detail
