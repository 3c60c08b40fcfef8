// Discovery on fixture trees: macOS bundles (XML and binary Info.plist), Windows folders
// (version resource, then the path), the user's own choice, and the property-list and
// version-resource readers themselves.
#include <gtest/gtest.h>

#include "app/common/error.h"
#include "app/photoshop_installer/detail/pe_version.h"
#include "app/photoshop_installer/detail/plist.h"
#include "app/photoshop_installer/photoshop_installer.h"
#include "fixtures.h"

namespace {

using namespace installertest;
using namespace app::photoshop_installer;
using nlohmann::json;

std::vector<std::string> labels(const std::vector<PhotoshopInstallation>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.label);
  return out;
}

TEST(PropertyList, BothFormsReadTheSameValues) {
  testsupport::TempDir dir;
  const json values = {{"CFBundleIdentifier", "com.adobe.Photoshop"},
                       {"CFBundleShortVersionString", "26.0"},
                       {"名前", "Adobe Photoshop 2025 中文版"},
                       {"LSMinimumSystemVersion", 13},
                       {"Flags", {true, false, 3.5, {{"inner", "x"}}}}};
  for (bool binary : {false, true}) {
    const fs::path p = fs::path(dir.path()) / (binary ? "b.plist" : "x.plist");
    write_plist(p, values, binary);
    const std::string bytes = read(p);
    EXPECT_EQ(bytes.rfind("bplist00", 0) == 0, binary);
    auto parsed = detail::parse_plist(bytes);
    ASSERT_TRUE(parsed) << binary;
    EXPECT_EQ(*parsed, values) << binary;
    // Every cut of a valid file is refused or read, never read past its end.
    for (size_t cut = 0; cut < bytes.size(); cut += 7) detail::parse_plist(bytes.substr(0, cut));
  }
  // Data reads as its Base64 text in both forms.
  testsupport::TempDir more;
  const fs::path data_plist = fs::path(more.path()) / "d.plist";
  for (const char* fmt : {"FMT_BINARY", "FMT_XML"}) {
    testsupport::ChildProcess py({"/usr/bin/python3", "-c",
                                  std::string("import plistlib, sys\n"
                                              "open(sys.argv[1], 'wb').write(plistlib.dumps("
                                              "{'d': b'\\x00\\xff\\x10'}, fmt=plistlib.") +
                                      fmt + "))\n",
                                  data_plist.string()},
                                 {}, false);
    ASSERT_EQ(py.wait_exit(), 0) << py.stderr_text();
    auto parsed = detail::parse_plist(read(data_plist));
    ASSERT_TRUE(parsed) << fmt;
    EXPECT_EQ((*parsed)["d"], "AP8Q") << fmt;
  }
  EXPECT_FALSE(detail::parse_plist("not a plist"));
  // 40 arrays, each holding the next one twice: 2^40 objects if references were expanded
  // without limit. Refused at once.
  std::string bomb = "bplist00";
  std::string offsets;
  for (int i = 0; i < 40; ++i) {
    offsets += static_cast<char>(bomb.size());
    bomb += {'\xA2', static_cast<char>(i + 1), static_cast<char>(i + 1)};
  }
  offsets += static_cast<char>(bomb.size());
  bomb += '\x09';  // true
  const size_t table = bomb.size();
  bomb += offsets;
  std::string trailer(32, '\0');
  trailer[6] = 1, trailer[7] = 1, trailer[15] = 41, trailer[31] = static_cast<char>(table);
  bomb += trailer;
  EXPECT_FALSE(detail::parse_plist(bomb));
  EXPECT_FALSE(detail::parse_plist("bplist00" + std::string(40, '\xff')));
}

TEST(MacDiscovery, ListsPhotoshopBundlesNewestFirstAndSkipsOthers) {
  testsupport::TempDir dir;
  const fs::path apps = fs::path(dir.path()) / "Applications";
  const fs::path home_apps = fs::path(dir.path()) / "home" / "Applications";
  make_bundle(apps / "Adobe Photoshop 2024", "Adobe Photoshop 2024.app", "com.adobe.Photoshop",
              "25.1", true);
  make_bundle(apps / "Adobe Photoshop 2025", "Adobe Photoshop 2025.app", "com.adobe.Photoshop",
              "26.0", false);
  make_bundle(apps, "Adobe Photoshop Beta.app", "com.adobe.Photoshop", "26.2.0", false);
  make_bundle(apps, "Adobe Photoshop Elements.app", "com.adobe.PhotoshopElements", "27.0", false);
  make_bundle(apps / "Adobe Photoshop 2021", "Adobe Photoshop 2021.app", "com.adobe.Photoshop",
              "22.5", true);
  make_bundle(apps, "Adobe Photoshop Nover.app", "com.adobe.Photoshop", "", false);  // "0"
  write_file(apps / "Adobe Photoshop Broken.app" / "Contents" / "Info.plist", "<plist><dict><key>");
  make_bundle(apps, "Other.app", "com.adobe.Photoshop", "26.0",
              false);  // not an "Adobe Photoshop*" name
  // A root that is itself a bundle, and a link to one already listed.
  const fs::path direct = make_bundle(home_apps, "PS.app", "com.adobe.Photoshop", "25.1.1", false);
  fs::create_directory_symlink(apps / "Adobe Photoshop 2025" / "Adobe Photoshop 2025.app",
                               home_apps / "Adobe Photoshop Link.app");

  InstallerEnvironment env;
  env.platform = Platform::kMac;
  env.bundle_roots = {apps, home_apps, direct};
  auto found = discover_photoshop_installations(env);
  EXPECT_EQ(labels(found),
            (std::vector<std::string>{"Adobe Photoshop Beta (26.2.0)", "Photoshop 2025 (26.0)",
                                      "PS (25.1.1)", "Photoshop 2024 (25.1)"}));
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[1].app_path,
            fs::canonical(apps / "Adobe Photoshop 2025" / "Adobe Photoshop 2025.app"));
  EXPECT_EQ(found[1].version, "26.0");
}

struct WindowsCase {
  const char* name;
  std::string folder;  // under the root
  std::string exe;
  VersionFixture version;
  bool write_resource;
  std::string expected;  // "" when skipped
};

TEST(WindowsDiscovery, VersionFromResourceThenPath) {
  VersionFixture fixed;
  fixed.fixed[0] = 26, fixed.fixed[1] = 1, fixed.fixed[3] = 123;
  fixed.strings = {{"ProductVersion", "99.0"}};
  VersionFixture strings;  // no usable fixed version: ProductVersion text
  strings.fixed[0] = 0, strings.fixed[1] = 7;
  strings.strings = {{"FileVersion", "24.0.0"},
                     {"ProductVersion", "25.2.0.1.9 (20231020.r.221 x64)"}};
  VersionFixture file_only;
  file_only.with_fixed = false;
  file_only.strings = {{"ProductVersion", "n/a"}, {"FileVersion", "24.7"}};
  const std::vector<WindowsCase> cases = {
      {"fixed", "Adobe Photoshop 2025", "Photoshop.exe", fixed, true, "26.1.0.123"},
      {"strings", "Adobe Photoshop 2024 beta", "Photoshop.exe", strings, true, "25.2.0.1"},
      {"file version", "PS24", "photoshop.exe", file_only, true, "24.7"},
      {"path version", "Photoshop 25.4.1/bin", "Photoshop.exe", {}, false, "25.4.1"},
      {"year only", "Adobe Photoshop 2024", "Photoshop.exe", {}, false, "25.0.0"},
      {"too old", "Adobe Photoshop CS6", "Photoshop.exe", {}, false, ""},
      {"old year", "Adobe Photoshop 2021", "Photoshop.exe", {}, false, ""},
      {"year is no version", "Photoshop 2023.1", "Photoshop.exe", {}, false, "24.0.0"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const fs::path root = fs::path(dir.path()) / "Adobe";
    const fs::path folder = root / c.folder;
    write_file(folder / c.exe,
               c.write_resource ? pe_with_version(c.version) : "MZ not a real image");
    write_file(folder / "Required" / "readme.txt", "x");
    InstallerEnvironment env;
    env.platform = Platform::kWindows;
    env.windows_roots = {root};
    auto found = discover_photoshop_installations(env);
    if (c.expected.empty()) {
      EXPECT_TRUE(found.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].version, c.expected) << c.name;
    EXPECT_EQ(found[0].app_path, folder) << c.name;
  }
}

TEST(WindowsDiscovery, LabelsAndOrderOfSeveralInstallations) {
  testsupport::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "Adobe";
  VersionFixture v25, v26;
  v25.fixed[0] = 25, v25.fixed[1] = 12;
  v26.fixed[0] = 26;
  write_file(root / "Adobe Photoshop 2024" / "Photoshop.exe", pe_with_version(v25));
  write_file(root / "Adobe Photoshop 2025" / "Photoshop.exe", pe_with_version(v26));
  // Found through a subfolder of the candidate, under a name other than Photoshop.exe.
  write_file(root / "Custom PS" / "x64" / "AdobePhotoshopApp.exe", pe_with_version(v25));
  write_file(root / "Acrobat" / "Acrobat.exe", "MZ");
  InstallerEnvironment env;
  env.platform = Platform::kWindows;
  env.windows_roots = {root, fs::path(dir.path()) / "missing"};
  EXPECT_EQ(labels(discover_photoshop_installations(env)),
            (std::vector<std::string>{"Photoshop 2025 (26.0.0.0)", "Photoshop 2024 (25.12.0.0)",
                                      "x64 (25.12.0.0)"}));
}

TEST(WindowsDiscovery, SearchRootsFromEnvironmentThenDriveLetters) {
  auto env = [](const char* v) -> std::optional<std::string> {
    if (std::string(v) == "ProgramFiles") return "C:\\Program Files";
    return std::nullopt;
  };
  auto exists = [](const fs::path& p) {
    return p == fs::path("C:\\Program Files\\Adobe") || p == fs::path("D:\\Adobe");
  };
  EXPECT_EQ(windows_search_roots(env, exists),
            (std::vector<fs::path>{"C:\\Program Files\\Adobe", "D:\\Adobe"}));
}

TEST(VersionResource, DamagedImagesReadAsNone) {
  testsupport::TempDir dir;
  VersionFixture v;
  v.fixed[0] = 26;
  const std::string good = pe_with_version(v);
  const fs::path exe = fs::path(dir.path()) / "Photoshop.exe";
  for (size_t cut :
       {size_t{0}, size_t{2}, size_t{70}, size_t{0x200}, size_t{0x260}, good.size() - 8}) {
    write_file(exe, good.substr(0, cut));
    auto r = detail::read_version_resource(exe);
    if (r) {
      EXPECT_EQ(detail::version_from_resource(*r), "") << cut;
    }
  }
  write_file(exe, good);
  auto r = detail::read_version_resource(exe);
  ASSERT_TRUE(r);
  EXPECT_EQ(detail::version_from_resource(*r), "26.0.0.0");
}

TEST(Selection, ReadsThePathOrTheOnlyInstallationUnderIt) {
  testsupport::TempDir dir;
  const fs::path root(dir.path());
  const fs::path bundle =
      make_bundle(root / "one", "Adobe Photoshop 2025.app", "com.adobe.Photoshop", "26.0", false);
  make_bundle(root / "two", "Adobe Photoshop 2024.app", "com.adobe.Photoshop", "25.0", false);
  make_bundle(root / "two", "Adobe Photoshop 2025.app", "com.adobe.Photoshop", "26.0", false);
  InstallerEnvironment env;
  env.platform = Platform::kMac;
  EXPECT_EQ(resolve_photoshop_selection(env, bundle).label, "Photoshop 2025 (26.0)");
  EXPECT_EQ(resolve_photoshop_selection(env, root / "one").app_path, fs::canonical(bundle));
  for (const fs::path& bad : {root / "two", root / "missing", root}) {
    try {
      resolve_photoshop_selection(env, bad);
      ADD_FAILURE() << bad;
    } catch (const app::AppError& e) {
      EXPECT_EQ(e.user_text(), "请选择 Adobe Photoshop 2023 或更高版本的安装目录");
    }
  }
  VersionFixture v;
  v.fixed[0] = 25;
  write_file(root / "win" / "Adobe Photoshop 2024" / "Photoshop.exe", pe_with_version(v));
  env.platform = Platform::kWindows;
  EXPECT_EQ(resolve_photoshop_selection(env, root / "win" / "Adobe Photoshop 2024").version,
            "25.0.0.0");
  EXPECT_EQ(resolve_photoshop_selection(env, root / "win").version, "25.0.0.0");
}

}  // namespace
