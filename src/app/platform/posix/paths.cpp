#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "app/platform/paths.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace app::platform {
namespace fs = std::filesystem;

fs::path path_from_utf8(std::string_view utf8) { return fs::path(std::string(utf8)); }

std::string path_to_utf8(const fs::path& path) { return path.string(); }

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
#if defined(APP_PLATFORM_LINUX)
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
#elif defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  fs::path exe = fs::canonical(buf.c_str(), ec);
  if (ec) return std::nullopt;
  return exe;
#else
  // Other POSIX systems: /proc where there is one (the BSDs may mount it), else nothing.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) exe = fs::read_symlink("/proc/curproc/file", ec);
  if (ec) return std::nullopt;
  return exe;
#endif
}

std::optional<fs::path> roaming_app_data_dir() { return std::nullopt; }

}  // namespace app::platform
