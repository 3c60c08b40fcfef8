// config.ini survives a writer killed at any moment: after each SIGKILL the file
// parses and holds one whole generation of values, never a mix, and temporary files
// of killed writers do not outlive the next save.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "app/common/ini.h"
#include "support/process.h"

namespace {
namespace fs = std::filesystem;

int temp_files(const fs::path& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") ++n;
  return n;
}

TEST(CrashSafety, KilledWriterLeavesOldOrNewValues) {
  testsupport::TempDir data;
  const fs::path config = fs::path(data.path()) / "config.ini";
  std::ofstream(config) << "[other]\nkeep = yes\n\n[settings]\nforeign = 1\npower_balance = 0\n";
  fs::permissions(config, fs::perms(0644));
  std::mt19937 rng(12345);
  long long last_seen = 0;
  int leftovers_seen = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    testsupport::ChildProcess saver({CONFIG_SAVER_PATH, data.path()}, {}, false);
    ASSERT_TRUE(saver.wait_for_line("saved ", std::chrono::seconds(5)));
    // The earlier round's killed writer may have left a temporary file; the first
    // save of this writer has removed it.
    if (round > 0) {
      EXPECT_LE(temp_files(data.path()), 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    saver.send_signal(SIGKILL);
    saver.wait_exit();
    long long reported = 0;
    for (const auto& l : saver.lines())
      if (l.rfind("saved ", 0) == 0) reported = std::stoll(l.substr(6));

    std::vector<std::string> repairs;
    auto doc = app::load_ini(config, [&](const std::string& m) { repairs.push_back(m); });
    ASSERT_TRUE(repairs.empty()) << repairs.front();
    const long long gen = std::stoll(doc.get("settings", "power_balance").value_or("-1"));
    // Old or new: the last reported save, or the one in flight when killed.
    EXPECT_TRUE(gen == reported || gen == reported + 1) << gen << " vs " << reported;
    EXPECT_GE(gen, last_seen);
    EXPECT_EQ(doc.get("settings", "session_token"), "token-" + std::to_string(gen));
    EXPECT_EQ(doc.get("settings", "account_uid"), "uid-" + std::to_string(gen));
    EXPECT_EQ(doc.get("settings", "account_email"), std::string(gen % 7 * 300, 'e') + "@x");
    EXPECT_EQ(doc.get("settings", "foreign"), "1");
    EXPECT_EQ(doc.get("other", "keep"), "yes");
    last_seen = gen;
    leftovers_seen += temp_files(data.path());
  }
  EXPECT_GT(last_seen, 60);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the 0644 file written above was replaced owner-only
  std::printf("temporary files left by killed writers: %d in 60 rounds\n", leftovers_seen);
}

}  // namespace
