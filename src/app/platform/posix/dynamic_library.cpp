#include <dlfcn.h>

#include "app/platform/dynamic_library.h"

namespace app::platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::string& name_or_path,
                                                     std::string& error) {
  // RTLD_LOCAL: the library's symbols serve only this handle, never other look-ups.
  void* handle = ::dlopen(name_or_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = why ? why : "dlopen 失败";
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) ::dlclose(handle_);
}

void* DynamicLibrary::symbol(const char* name, std::string& error) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (!address) {
    const char* why = ::dlerror();
    error = why ? why : std::string("缺少函数 ") + name;
  }
  return address;
}

void DynamicLibrary::keep_loaded() { handle_ = nullptr; }

}  // namespace app::platform
