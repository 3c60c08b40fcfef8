#include "app/common/app_data.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"

namespace app {
namespace {
namespace fs = std::filesystem;

TEST(AppDataDir, EnvironmentOverrideAndDefault) {
  testsupport::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("ZELVOR_APP_DATA_DIR");
  EXPECT_EQ(app_data_dir(), fs::path(home.path()) / ".config" / "Zelvor电商");
  ::setenv("ZELVOR_APP_DATA_DIR", "   ", 1);
  EXPECT_EQ(app_data_dir(), fs::path(home.path()) / ".config" / "Zelvor电商");
  ::setenv("ZELVOR_APP_DATA_DIR", " ~/dev-data ", 1);
  EXPECT_EQ(app_data_dir(), fs::path(home.path()) / "dev-data");
  ::setenv("ZELVOR_APP_DATA_DIR", "/srv/data", 1);
  EXPECT_EQ(app_data_dir(), fs::path("/srv/data"));
  EXPECT_FALSE(fs::exists(fs::path(home.path()) / "dev-data"));  // not created
}

TEST(Quarantine, FailedMoveReturnsThePathGiven) {
  testsupport::TempDir dir;
  const fs::path missing = fs::path(dir.path()) / "absent.json";
  EXPECT_EQ(quarantine_corrupt(missing), missing);
  const fs::path present = fs::path(dir.path()) / "state.json";
  std::ofstream(present) << "{";
  const fs::path moved = quarantine_corrupt(present);
  EXPECT_EQ(moved.parent_path(), present.parent_path());
  EXPECT_EQ(moved.filename().string().rfind("state.json.corrupt-", 0), 0u);
  EXPECT_FALSE(fs::exists(present));
  EXPECT_TRUE(fs::exists(moved));
}

// A fake launcher on PATH records its arguments, then blocks until released, so
// the test sees that open_in_explorer neither waits nor goes through a shell.
TEST(OpenInExplorer, PathIsOneArgumentAndTheCallDoesNotWait) {
  testsupport::TempDir dir;
  const fs::path bin = fs::path(dir.path()) / "bin";
  fs::create_directory(bin);
  const fs::path args = fs::path(dir.path()) / "args";
  const fs::path release = fs::path(dir.path()) / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << args.string() << ".part'\n"
           << "mv '" << args.string() << ".part' '" << args.string() << "'\n"
           << "read x < '" << release.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  const fs::path target = fs::path(dir.path()) / "a folder; $(touch pwned) 'q'";
  fs::create_directory(target);
  open_in_explorer(target);  // returns while the launcher still blocks
  ::setenv("PATH", old_path.c_str(), 1);

  for (int i = 0; i < 500 && !fs::exists(args); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream f(args);
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ(s.str(), "1\n" + target.string() + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
  std::ofstream(release) << "go\n";  // lets the launcher end
}

TEST(OpenInExplorer, RelativePathsAreMadeAbsolute) {
  testsupport::TempDir dir;
  const fs::path bin = fs::path(dir.path()) / "bin";
  fs::create_directory(bin);
  const fs::path args = fs::path(dir.path()) / "args";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << args.string() << ".part'\nmv '"
           << args.string() << ".part' '" << args.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  open_in_explorer("--help");
  ::setenv("PATH", old_path.c_str(), 1);
  for (int i = 0; i < 500 && !fs::exists(args); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream f(args);
  std::string got;
  std::getline(f, got);
  EXPECT_EQ(got, (fs::current_path() / "--help").string());
}

TEST(OpenInExplorer, MissingLauncherThrows) {
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_THROW(open_in_explorer("/tmp"), std::system_error);
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace app
