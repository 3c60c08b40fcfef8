#include "app/platform/dynamic_library.h"

#include "app/platform/windows/win_util.h"

namespace app::platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::string& name_or_path,
                                                     std::string& error) {
  const std::wstring name = windows::wide(name_or_path);
  const bool bare = name.find_first_of(L"\\/") == std::wstring::npos;
  // A bare name is looked for beside the executable and in the system folders, never in
  // the current folder; a path loads its own dependencies from its folder.
  HMODULE module =
      bare
          ? ::LoadLibraryExW(name.c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)
          : ::LoadLibraryExW(name.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module && bare) module = ::LoadLibraryW(name.c_str());  // then the usual search (PATH)
  if (!module) {
    error = windows::last_error().message();
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(module));
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* DynamicLibrary::symbol(const char* name, std::string& error) const {
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (!address) error = std::string("缺少函数 ") + name;
  return reinterpret_cast<void*>(address);
}

void DynamicLibrary::keep_loaded() { handle_ = nullptr; }

}  // namespace app::platform
