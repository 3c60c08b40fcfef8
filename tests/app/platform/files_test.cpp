#include "app/platform/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/platform/paths.h"

namespace app::platform {
namespace {
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class PlatformFiles : public ::testing::Test {
 protected:
  // A Chinese folder name (设计稿): every call below crosses the system boundary with it.
  fs::path dir() const { return temp_ / path_from_utf8("\xE8\xAE\xBE\xE8\xAE\xA1\xE7\xA8\xBF"); }
  void SetUp() override { fs::create_directories(dir()); }
  void TearDown() override { fs::remove_all(temp_); }
  const fs::path temp_ = make_temp_folder("platform-test-");
};

TEST_F(PlatformFiles, ReplaceFileSwapsAnExistingTargetWhole) {
  const fs::path target = dir() / "config.ini";
  const fs::path staged = dir() / "config.ini.1.2.tmp";
  write(target, "old old old old");
  write(staged, "new");
  EXPECT_FALSE(replace_file(staged, target));
  EXPECT_EQ(read_whole_file(target), "new");
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(PlatformFiles, RenameNoReplaceKeepsAnExistingTarget) {
  const fs::path from = dir() / "a", to = dir() / "b";
  write(from, "a");
  write(to, "b");
  EXPECT_EQ(rename_no_replace(from, to), std::errc::file_exists);
  EXPECT_EQ(read_whole_file(from), "a");
  EXPECT_EQ(read_whole_file(to), "b");
  fs::remove(to);
  EXPECT_FALSE(rename_no_replace(from, to));
  EXPECT_EQ(read_whole_file(to), "a");
  EXPECT_FALSE(fs::exists(from));
}

TEST_F(PlatformFiles, SyncedWriteOfASecretIsOwnerOnly) {
  const fs::path secret = dir() / "secret.ini";
  write_file_synced(secret, "token=x\n", true);
  EXPECT_EQ(read_whole_file(secret), "token=x\n");
#ifndef _WIN32
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  try {
    write_file_synced(dir() / "missing" / "x", "", false);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

TEST_F(PlatformFiles, OnlyRegularFilesOpenAndAPipeNeverBlocks) {
  const fs::path file = dir() / "x.png";
  write(file, "12345");
  RegularFile opened = open_regular_file(file);
  ASSERT_EQ(opened.outcome, OpenOutcome::kOpened);
  EXPECT_EQ(opened.size, 5u);
  char buf[8];
  EXPECT_EQ(read_some(opened.file, buf, sizeof buf), 5);

  // A pipe under the name: nobody writes to it, so an open that waited would hang here.
#ifdef _WIN32
  const fs::path fifo = L"\\\\.\\pipe\\zelvor-platform-test";
  HANDLE server =
      ::CreateNamedPipeW(fifo.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
#else
  const fs::path fifo = dir() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  RegularFile pipe = open_regular_file(fifo);
  EXPECT_EQ(pipe.outcome, OpenOutcome::kNotRegular);
  EXPECT_EQ(pipe.kind, "命名管道");
  EXPECT_FALSE(pipe.file.is_open());
#ifdef _WIN32
  ::CloseHandle(server);
#else
  // A pseudo-file whose size lies.
  EXPECT_EQ(open_regular_file("/proc/self/environ").outcome, OpenOutcome::kNotRegular);
#endif
  EXPECT_EQ(open_regular_file(dir()).outcome, OpenOutcome::kDirectory);
  RegularFile missing = open_regular_file(dir() / "none");
  EXPECT_EQ(missing.outcome, OpenOutcome::kMissing);
  EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
}

// libzip reads a spreadsheet through a C runtime descriptor: the descriptor must read the
// opened file from its start and own it (closing it closes the file; `file` lets go).
TEST_F(PlatformFiles, AnOpenedFileBecomesAReadableCDescriptor) {
  const fs::path file = dir() / path_from_utf8("\xE8\xA1\xA8.xlsx");  // 表.xlsx
  write(file, "PK\x03\x04 sheet");
  RegularFile opened = open_regular_file(file);
  ASSERT_EQ(opened.outcome, OpenOutcome::kOpened);
  const int descriptor = take_c_descriptor(opened.file);
  ASSERT_GE(descriptor, 0);
  EXPECT_FALSE(opened.file.is_open());
#ifdef _WIN32
  std::FILE* stream = ::_fdopen(descriptor, "rb");
#else
  std::FILE* stream = ::fdopen(descriptor, "rb");
#endif
  ASSERT_NE(stream, nullptr);
  char buf[32] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, stream), 10u);
  EXPECT_EQ(std::string(buf, 10), "PK\x03\x04 sheet");
  std::fclose(stream);
  // Closed for good: the file can be removed and nothing else owns the handle.
  EXPECT_TRUE(fs::remove(file));

  File none;
  EXPECT_EQ(take_c_descriptor(none), -1);
}

}  // namespace
}  // namespace app::platform
