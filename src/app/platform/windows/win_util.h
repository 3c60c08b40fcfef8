// Helpers of the Windows implementation only: UTF-16 text for the wide API, and error
// codes whose messages are UTF-8 (the system's own category speaks the ANSI code page).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

#include "app/platform/encoding.h"

namespace app::platform::windows {

inline std::wstring wide(std::string_view utf8) {
  const std::u16string u = utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

inline std::string narrow(std::wstring_view text) {
  return utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

// Win32 and WSA error numbers, with UTF-8 messages from FormatMessageW and the portable
// conditions (no_such_file_or_directory, file_exists, ...) that callers compare with.
const std::error_category& win32_category();

inline std::error_code win32_error(DWORD code) {
  return std::error_code(static_cast<int>(code), win32_category());
}

inline std::error_code last_error() { return win32_error(::GetLastError()); }

[[noreturn]] inline void throw_last_error(const std::string& what) {
  throw std::system_error(last_error(), what);
}

// A function of a system DLL, the DLL loaded from System32 on first use; null when either
// is missing. For the shell and COM libraries: importing them would map them (and, under
// Wine, the window system they bring up) at every start, for calls few runs make.
template <class Function>
Function system_function(const wchar_t* dll, const char* name) {
  HMODULE module = ::GetModuleHandleW(dll);
  if (!module) module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  // Through void (*)(): GetProcAddress's FARPROC is a placeholder for any signature.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// A handle closed on destruction.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// Seconds since the Unix epoch of a FILETIME.
inline int64_t unix_seconds(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  return static_cast<int64_t>(v.QuadPart / 10000000ULL) - 11644473600LL;
}

// A security descriptor whose access list grants the current user alone full access
// (no inherited entries); nullptr if the system could not build one. Freed with LocalFree.
PSECURITY_DESCRIPTOR owner_only_descriptor();

}  // namespace app::platform::windows
