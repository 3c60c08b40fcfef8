// Finding Photoshop: macOS bundles by their Info.plist, Windows installation folders by
// their executable's version resource or their path; the user's own choice of path.

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <system_error>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/photoshop_installer/detail/install_steps.h"
#include "app/photoshop_installer/detail/pe_version.h"
#include "app/photoshop_installer/detail/plist.h"
#include "app/photoshop_installer/photoshop_installer.h"
#include "app/platform/paths.h"

namespace app::photoshop_installer {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSelectionError = "请选择 Adobe Photoshop 2023 或更高版本的安装目录";

// The number before the first point; 0 when it is not a number.
int major_of(const std::string& version) {
  long long v = 0;
  const std::string head = version.substr(0, version.find('.'));
  return !head.empty() && parse_int(head, v) && v >= 0 && v < 100000 ? static_cast<int>(v) : 0;
}

std::string product_from(const std::string& text, const std::string& fallback) {
  static const std::regex year(R"(Photoshop\s+(\d{4}))");
  std::smatch m;
  return std::regex_search(text, m, year) ? "Photoshop " + m.str(1) : fallback;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Names that start with "Adobe Photoshop" (the glob "Adobe Photoshop*").
bool photoshop_named(const fs::path& p, bool app_bundle) {
  const std::string name = p.filename().string();
  if (name.rfind("Adobe Photoshop", 0) != 0) return false;
  return !app_bundle || (name.size() > 4 && name.ends_with(".app"));
}

std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- macOS bundles

std::optional<PhotoshopInstallation> read_bundle(const fs::path& candidate) {
  std::error_code ec;
  fs::path bundle = fs::weakly_canonical(fs::absolute(candidate), ec);
  if (ec) bundle = candidate;
  std::string bytes;
  try {
    bytes = read_file_bytes(bundle / "Contents" / "Info.plist");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto info = detail::parse_plist(bytes);
  if (!info || !info->is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = info->find(key);
    if (it == info->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (text("CFBundleIdentifier").value_or("") != PHOTOSHOP_BUNDLE_ID) return std::nullopt;
  const std::string version = text("CFBundleShortVersionString").value_or("0");
  if (major_of(version) < MIN_PHOTOSHOP_MAJOR) return std::nullopt;
  std::string name = bundle.filename().string();
  const std::string stem = name.ends_with(".app") ? name.substr(0, name.size() - 4) : name;
  const std::string product = product_from(name, stem);
  return PhotoshopInstallation{bundle, version, product + " (" + version + ")"};
}

std::vector<fs::path> bundle_candidates(const fs::path& root) {
  if (root.filename().string().ends_with(".app")) return {root};
  std::vector<fs::path> out;
  for (const fs::path& entry : sorted_entries(root)) {
    if (!photoshop_named(entry, false)) continue;
    if (photoshop_named(entry, true)) {
      out.push_back(entry);
    } else if (is_dir(entry)) {
      for (const fs::path& inner : sorted_entries(entry))
        if (photoshop_named(inner, true)) out.push_back(inner);
    }
  }
  return out;
}

// ---- Windows folders

bool photoshop_exe_name(const std::string& name) {
  const std::string lower = to_lower_ascii(name);
  return lower.ends_with(".exe") && lower.find("photoshop") != std::string::npos;
}

std::optional<fs::path> exe_in(const fs::path& dir) {
  if (is_file(dir / "Photoshop.exe")) return dir / "Photoshop.exe";
  std::vector<fs::path> matches;
  for (const fs::path& e : sorted_entries(dir))
    if (is_file(e) && photoshop_exe_name(e.filename().string())) matches.push_back(e);
  if (matches.empty()) return std::nullopt;
  std::sort(matches.begin(), matches.end(), [](const fs::path& a, const fs::path& b) {
    return to_lower_ascii(a.filename().string()) < to_lower_ascii(b.filename().string());
  });
  return matches.front();
}

std::optional<fs::path> find_executable(const fs::path& candidate) {
  if (is_file(candidate))
    return to_lower_ascii(candidate.filename().string()) == "photoshop.exe"
               ? std::optional<fs::path>(candidate)
               : std::nullopt;
  if (auto exe = exe_in(candidate)) return exe;
  for (const fs::path& sub : sorted_entries(candidate))
    if (is_dir(sub))
      if (auto exe = exe_in(sub)) return exe;
  return std::nullopt;
}

// Path parts from the last to the first.
std::vector<std::string> parts_backwards(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) out.push_back(part.string());
  std::reverse(out.begin(), out.end());
  return out;
}

std::string version_from_path(const fs::path& folder, const fs::path& candidate) {
  // Two or three digits not preceded by a digit: "2024.1" is no version 24.1.
  static const std::regex three(R"((?:^|\D)(\d{2,3}\.\d+\.\d+))"), two(R"((?:^|\D)(\d{2,3}\.\d+))");
  for (const fs::path& p : {folder, candidate}) {
    for (const std::string& part : parts_backwards(p)) {
      std::smatch m;
      if (std::regex_search(part, m, three) || std::regex_search(part, m, two)) return m.str(1);
    }
  }
  static const std::regex year(R"(photoshop\s+20(\d{2}))", std::regex::icase);
  for (const fs::path& p : {folder, candidate}) {
    for (const std::string& part : parts_backwards(p)) {
      std::smatch m;
      if (!std::regex_search(part, m, year)) continue;
      const int major = 2000 + std::stoi(m.str(1)) - 1999;
      if (major >= MIN_PHOTOSHOP_MAJOR) return std::to_string(major) + ".0.0";
    }
  }
  return "0";
}

std::optional<PhotoshopInstallation> read_windows_folder(const fs::path& candidate) {
  auto exe = find_executable(candidate);
  if (!exe) return std::nullopt;
  const fs::path folder = exe->parent_path();
  std::string version;
  if (auto resource = detail::read_version_resource(*exe))
    version = detail::version_from_resource(*resource);
  if (version.empty()) version = version_from_path(folder, candidate);
  if (major_of(version) < MIN_PHOTOSHOP_MAJOR) return std::nullopt;
  const std::string product = product_from(candidate.string(), folder.filename().string());
  return PhotoshopInstallation{folder, version, product + " (" + version + ")"};
}

std::vector<fs::path> windows_candidates(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  auto holds_exe = [](const fs::path& dir) {
    for (const fs::path& e : sorted_entries(dir))
      if (photoshop_exe_name(e.filename().string()) && is_file(e)) return true;
    return false;
  };
  if (is_dir(root) && holds_exe(root)) out.push_back(root);
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec) && holds_exe(it->path()))
      out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void sort_newest_first(std::vector<PhotoshopInstallation>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    const int ma = major_of(a.version), mb = major_of(b.version);
    return ma != mb ? ma > mb : a.version > b.version;
  });
}

std::vector<PhotoshopInstallation> discover_in(const InstallerEnvironment& env,
                                               const std::vector<fs::path>& roots) {
  std::vector<PhotoshopInstallation> out;
  std::set<fs::path> seen;
  const bool windows = env.platform == Platform::kWindows;
  for (const fs::path& root : roots) {
    for (const fs::path& c : windows ? windows_candidates(root) : bundle_candidates(root)) {
      auto found = windows ? read_windows_folder(c) : read_bundle(c);
      if (found && seen.insert(found->app_path).second) out.push_back(std::move(*found));
    }
  }
  sort_newest_first(out);
  return out;
}

// The running program's own path (empty when the system cannot say).
fs::path executable_path() { return platform::executable_path().value_or(fs::path()); }

}  // namespace

std::vector<fs::path> windows_search_roots(
    const std::function<std::optional<std::string>(const char*)>& getenv,
    const std::function<bool(const fs::path&)>& exists) {
  std::vector<fs::path> roots;
  auto add = [&](const fs::path& p) {
    if (std::find(roots.begin(), roots.end(), p) == roots.end()) roots.push_back(p);
  };
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    auto v = getenv(var);
    if (v && !v->empty()) add(platform::path_from_utf8(*v + "\\Adobe"));
  }
  for (char letter : std::string("CDEFG")) {
    for (const char* rest : {":\\Program Files\\Adobe", ":\\Adobe"}) {
      const fs::path p = platform::path_from_utf8(std::string(1, letter) + rest);

      if (exists(p)) add(p);
    }
  }
  return roots;
}

InstallerEnvironment default_environment() {
  InstallerEnvironment env;
#if defined(_WIN32)
  env.platform = Platform::kWindows;
#elif defined(__APPLE__)
  env.platform = Platform::kMac;
#else
  env.platform = Platform::kOther;
#endif
  env.home = home_dir();
  env.executable = executable_path();
  env.run_program = detail::run_program;
  if (env.platform == Platform::kWindows) {
    env.windows_roots = windows_search_roots([](const char* v) { return platform::env_utf8(v); },
                                             [](const fs::path& p) { return is_dir(p); });
  } else {
    env.bundle_roots = {"/Applications", env.home / "Applications"};
  }
  return env;
}

std::vector<PhotoshopInstallation> discover_photoshop_installations(
    const InstallerEnvironment& env) {
  return discover_in(env,
                     env.platform == Platform::kWindows ? env.windows_roots : env.bundle_roots);
}

PhotoshopInstallation resolve_photoshop_selection(const InstallerEnvironment& env,
                                                  const fs::path& selection) {
  auto direct =
      env.platform == Platform::kWindows ? read_windows_folder(selection) : read_bundle(selection);
  if (direct) return *direct;
  auto found = discover_in(env, {selection});
  if (found.size() == 1) return found.front();
  throw AppError(ErrorCode::kInvalidInput, kSelectionError);
}

}  // namespace app::photoshop_installer
