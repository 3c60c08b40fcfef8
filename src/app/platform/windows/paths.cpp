#include "app/platform/paths.h"

// clang-format off
#include "app/platform/windows/win_util.h"
#include <shlobj.h>
// clang-format on

#include <algorithm>

namespace app::platform {
namespace fs = std::filesystem;
using windows::narrow;
using windows::wide;

fs::path path_from_utf8(std::string_view utf8) { return fs::path(wide(utf8)); }

// One separator throughout: std::filesystem joins with '\\' whatever the parts were
// written with. A path on a drive or a share reads as Explorer shows it (backslashes);
// a rooted path without a drive written with '/' ("/tmp/x", the current drive) keeps
// forward slashes, so such a path reads back as it was given.
std::string path_to_utf8(const fs::path& path) {
  std::wstring text = path.native();
  const bool forward = path.root_name().empty() && !text.empty() && text.front() == L'/';
  std::replace(text.begin(), text.end(), forward ? L'\\' : L'/', forward ? L'/' : L'\\');
  return narrow(text);
}

std::optional<std::string> env_utf8(const char* name) {
  const std::wstring key = wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // n counts the terminating zero when the buffer was short
  }
}

namespace {

// The C runtime's own parse of the UTF-16 command line (msvcrt, loaded already), the
// rules the quoting of encoding.h writes for; CommandLineToArgvW would load the shell.
struct StartupInfo {
  int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards,
                              StartupInfo* info);

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wargv = nullptr;
  wchar_t** wenv = nullptr;
  StartupInfo info{0};
  if (__wgetmainargs(&count, &wargv, &wenv, 0, &info) != 0 || !wargv)
    return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(wargv[i]));
  return out;
}

namespace {

std::optional<fs::path> known_folder(const KNOWNFOLDERID& id) {
  using GetKnownFolder = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
  using FreeMemory = void(WINAPI*)(void*);
  static const auto get =
      windows::system_function<GetKnownFolder>(L"shell32.dll", "SHGetKnownFolderPath");
  static const auto release = windows::system_function<FreeMemory>(L"ole32.dll", "CoTaskMemFree");
  if (!get || !release) return std::nullopt;
  wchar_t* path = nullptr;
  std::optional<fs::path> out;
  if (SUCCEEDED(get(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) out = fs::path(path);
  release(path);
  return out;
}

}  // namespace

// HOME first, as on the other platforms (a developer's or a test's override), then the
// user's profile.
fs::path home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto v = env_utf8(name); v && !v->empty()) return path_from_utf8(*v);
  }
  if (auto profile = known_folder(FOLDERID_Profile)) return *profile;
  return fs::path(L"C:\\");
}

std::optional<fs::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<fs::path> roaming_app_data_dir() { return known_folder(FOLDERID_RoamingAppData); }

}  // namespace app::platform
