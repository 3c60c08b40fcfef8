#include "app/common/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/common/clock.h"
#include "support/process.h"

namespace app {
namespace {
namespace fs = std::filesystem;

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_sleeper([this](double s) { sleeps_.push_back(s); });
  }
  void TearDown() override {
    set_rename_hook({});
    set_sleeper({});
  }
  // Entries of the folder other than `keep`.
  std::vector<std::string> others(const fs::path& keep) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(keep.parent_path()))
      if (e.path() != keep) out.push_back(e.path().filename().string());
    return out;
  }
  testsupport::TempDir dir_;
  std::vector<double> sleeps_;
};

TEST_F(AtomicWriteTest, CreatesParentsAndReplacesWhole) {
  const fs::path target = fs::path(dir_.path()) / "a" / "b" / "state.json";
  atomic_write_text(target, "first\r\n");
  atomic_write_text(target, "二\n", {.mode = fs::perms::owner_read | fs::perms::owner_write});
  EXPECT_EQ(read_file_bytes(target), "二\n");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(others(target).empty());
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(AtomicWriteTest, RenameIsRetriedWithGrowingWaits) {
  const fs::path target = fs::path(dir_.path()) / "f.txt";
  int calls = 0;
  set_rename_hook([&](const char* from, const char* to) {
    EXPECT_EQ(fs::path(from).parent_path(), target.parent_path());
    const std::string name = fs::path(from).filename().string();
    EXPECT_EQ(name.rfind("f.txt." + std::to_string(::getpid()) + ".", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    if (++calls < 5) {
      errno = EBUSY;  // a sync client holds the file
      return -1;
    }
    return ::rename(from, to);
  });
  atomic_write_text(target, "x");
  EXPECT_EQ(read_file_bytes(target), "x");
  ASSERT_EQ(sleeps_.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(sleeps_[i], 0.05 * (i + 1));
}

TEST_F(AtomicWriteTest, FifthFailureIsThrownAndTheTempFileRemoved) {
  const fs::path target = fs::path(dir_.path()) / "f.txt";
  std::ofstream(target) << "old";
  set_rename_hook([](const char*, const char*) {
    errno = EACCES;
    return -1;
  });
  try {
    atomic_write_text(target, "new");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EACCES);
  }
  EXPECT_EQ(sleeps_.size(), 4u);
  EXPECT_EQ(read_file_bytes(target), "old");
  EXPECT_TRUE(others(target).empty());
}

TEST_F(AtomicWriteTest, TempFilesOfDeadWritersAreRemoved) {
  const fs::path target = fs::path(dir_.path()) / "config.ini";
  // A pid that no longer runs: a child that has exited and been reaped.
  testsupport::ChildProcess gone({"/bin/true"});
  gone.wait_exit();
  const std::string dead = "config.ini." + std::to_string(gone.pid()) + ".123.tmp";
  const std::string live = "config.ini.1.456.tmp";  // pid 1 always runs
  const std::string mine = "config.ini." + std::to_string(::getpid()) + ".789.tmp";
  const std::string other_dead = "row.7.json." + std::to_string(gone.pid()) + ".5.tmp";
  const std::string not_ours = "notes." + std::to_string(gone.pid()) + ".tmp";
  for (const auto& n : {dead, live, mine, other_dead, not_ours})
    std::ofstream(fs::path(dir_.path()) / n) << "partial";
  atomic_write_text(target, "whole");
  auto left = others(target);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{live, mine, not_ours}));

  // The folder is listed on the first write only: a batch writing thousands of files
  // into one folder must not list it after every file. What a writer killed later
  // leaves waits for the next process.
  const std::string later = "config.ini." + std::to_string(gone.pid()) + ".999.tmp";
  std::ofstream(fs::path(dir_.path()) / later) << "partial";
  atomic_write_text(target, "again");
  atomic_write_text(fs::path(dir_.path()) / "row.8.json", "{}");
  EXPECT_TRUE(fs::exists(fs::path(dir_.path()) / later));
}

// Threads of one process writing one target at once: each write has a temporary file
// of its own, and the target always ends as one whole text.
TEST_F(AtomicWriteTest, ConcurrentWritersInOneProcess) {
  const fs::path target = fs::path(dir_.path()) / "state.json";
  std::mutex mutex;
  std::set<std::string> temp_names;
  int renames = 0;
  set_rename_hook([&](const char* from, const char* to) {
    {
      std::lock_guard lock(mutex);
      temp_names.insert(from);
      ++renames;
    }
    return ::rename(from, to);
  });
  std::vector<std::string> texts;
  for (int t = 0; t < 8; ++t) texts.push_back(std::string(1000 + t * 3000, char('a' + t)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) atomic_write_text(target, texts[t]);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(renames, 8 * 40);  // every rename succeeded at the first attempt
  EXPECT_EQ(temp_names.size(), 8u * 40u);
  const std::string final_text = read_file_bytes(target);
  EXPECT_NE(std::find(texts.begin(), texts.end(), final_text), texts.end());
  EXPECT_TRUE(others(target).empty());
  EXPECT_TRUE(sleeps_.empty());
}

TEST(ExpandHome, LeadingTildeOnly) {
  const fs::path home = home_dir();
  EXPECT_EQ(expand_home("~"), home);
  EXPECT_EQ(expand_home("~/dev-data"), home / "dev-data");
  EXPECT_EQ(expand_home("~//etc").lexically_normal(), (home / "etc").lexically_normal());
  EXPECT_EQ(expand_home("/a/~/b"), fs::path("/a/~/b"));
  EXPECT_EQ(expand_home("~user/x"), fs::path("~user/x"));
}

}  // namespace
}  // namespace app
