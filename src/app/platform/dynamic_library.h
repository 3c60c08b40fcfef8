// Loading shared libraries at run time (dlopen, LoadLibraryW) and looking up their
// functions. A library is looked for where the system looks, or by the path given.
#pragma once

#include <memory>
#include <string>

namespace app::platform {

class DynamicLibrary {
 public:
  // Loads `name_or_path` (a file name the system searches for, or a UTF-8 path) with
  // its symbols kept private to this handle. Nothing, and `error` set, on failure.
  static std::unique_ptr<DynamicLibrary> open(const std::string& name_or_path, std::string& error);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of an exported function or object; nullptr, and `error` set, if missing.
  void* symbol(const char* name, std::string& error) const;

  // Keeps the library loaded for the life of the process (the handle is dropped).
  void keep_loaded();

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace app::platform
