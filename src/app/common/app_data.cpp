#include "app/common/app_data.h"

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"
#include "app/platform/process.h"
#include "app/platform/system_info.h"

namespace app {
namespace fs = std::filesystem;

fs::path release_data_dir() {
#if defined(__APPLE__)
  return home_dir() / "Library" / "Application Support" / platform::path_from_utf8(APP_NAME);
#elif defined(_WIN32)
  fs::path roaming;
  if (auto env = platform::env_utf8("APPDATA"); env && !trim(*env).empty())
    roaming = platform::path_from_utf8(*env);
  else if (auto known = platform::roaming_app_data_dir())
    roaming = *known;
  else
    roaming = home_dir() / "AppData" / "Roaming";
  return roaming / platform::path_from_utf8(APP_NAME);
#else
  return home_dir() / ".config" / platform::path_from_utf8(APP_NAME);
#endif
}

fs::path app_data_dir() {
  if (auto env = platform::env_utf8("ZELVOR_APP_DATA_DIR")) {
    std::string value = trim(*env);
    if (!value.empty()) return expand_home(value);
  }
  return release_data_dir();
}

namespace {

std::string local_stamp(const Clock& clock) {
  const std::tm tm = platform::local_time(static_cast<std::time_t>(clock.wall()));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

fs::path quarantine_corrupt(const fs::path& path, const Clock& clock) {
  const std::string base =
      platform::path_to_utf8(path.filename()) + ".corrupt-" + local_stamp(clock);
  for (int n = 0; n < 1000; ++n) {
    fs::path target = path.parent_path() /
                      platform::path_from_utf8(n == 0 ? base : base + "-" + std::to_string(n));
    const std::error_code err = platform::rename_no_replace(path, target);
    if (!err) return target;
    if (err != std::errc::file_exists) {
      // Callers read errno for the reason a file stayed where it was.
      errno = err.category() == std::generic_category() ? err.value() : EIO;
      break;
    }
  }
  return path;
}

void open_in_explorer(const fs::path& path) {
  // An absolute path can never be taken for an option of the launcher.
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  platform::show_in_file_manager(platform::path_to_utf8(ec ? path : absolute));
}

}  // namespace app
