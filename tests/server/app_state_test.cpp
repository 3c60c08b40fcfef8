#include "server/app_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/common/clock.h"
#include "app/common/fs.h"
#include "app/common/ini.h"
#include "support/process.h"

namespace server {
namespace {
namespace fs = std::filesystem;

class AppStateTest : public ::testing::Test {
 protected:
  fs::path dir() const { return fs::path(temp_.path()) / "data"; }
  fs::path config() const { return dir() / "config.ini"; }
  void write_config(const std::string& text) {
    fs::create_directories(dir());
    std::ofstream(config(), std::ios::binary) << text;
  }
  std::string capture_load(std::unique_ptr<AppState>& out) {
    ::testing::internal::CaptureStdout();
    out = std::make_unique<AppState>(dir());
    return ::testing::internal::GetCapturedStdout();
  }
  void TearDown() override { app::set_rename_hook({}); }

  testsupport::TempDir temp_;
};

TEST_F(AppStateTest, DefaultsWithoutAFile) {
  std::unique_ptr<AppState> state;
  EXPECT_EQ(capture_load(state), "");
  EXPECT_TRUE(fs::is_directory(dir()));
  Settings s = state->settings();
  EXPECT_EQ(s.session_token, "");
  EXPECT_EQ(s.energy_balance, 0);
  EXPECT_EQ(s.output_dir, default_output_dir());
  EXPECT_EQ(default_output_dir().filename(), "Zelvor电商");
  EXPECT_FALSE(fs::exists(config()));  // only a save creates the file
}

TEST_F(AppStateTest, LoadsTrimmedValuesWithCaseInsensitiveKeys) {
  write_config(
      "\xEF\xBB\xBF[settings]\r\nSession_Token =  tok \r\naccount_uid=u1\naccount_email: a@b.c\n"
      "power_balance = -42\ndevice_id = dev\noutput_dir =   \n");
  std::unique_ptr<AppState> state;
  EXPECT_EQ(capture_load(state), "");
  Settings s = state->settings();
  EXPECT_EQ(s.session_token, "tok");
  EXPECT_EQ(s.account_uid, "u1");
  EXPECT_EQ(s.account_email, "a@b.c");
  EXPECT_EQ(s.energy_balance, -42);
  EXPECT_EQ(s.device_id, "dev");
  EXPECT_EQ(s.output_dir, default_output_dir());  // blank keeps the default
}

TEST_F(AppStateTest, BadBalanceStopsTheLoadThere) {
  write_config(
      "[settings]\nsession_token = t\naccount_uid = u\naccount_email = e\npower_balance = abc\n"
      "device_id = d\noutput_dir = /x\n");
  std::unique_ptr<AppState> state;
  EXPECT_EQ(capture_load(state),
            "[server] WARN config_ignored invalid_value: power_balance='abc' 不是整数\n");
  Settings s = state->settings();
  EXPECT_EQ(s.session_token, "t");
  EXPECT_EQ(s.account_uid, "u");
  EXPECT_EQ(s.account_email, "e");
  EXPECT_EQ(s.energy_balance, 0);
  EXPECT_EQ(s.device_id, "");
  EXPECT_EQ(s.output_dir, default_output_dir());
}

// A partial load leaves the device id empty in memory; a save (a login) must not wipe
// the one in the file, and one written by another program after start-up is kept too.
TEST_F(AppStateTest, SaveNeverWipesTheDeviceId) {
  write_config("[settings]\nsession_token = t\npower_balance = abc\ndevice_id = dev-1\n");
  std::unique_ptr<AppState> state;
  capture_load(state);
  ASSERT_EQ(state->settings().device_id, "");
  ::testing::internal::CaptureStdout();
  state->update([](Settings& s) { s.energy_balance = 5; });
  EXPECT_EQ(app::load_ini(config()).get("settings", "device_id"), "dev-1");
  EXPECT_EQ(state->settings().device_id, "dev-1");

  write_config("[settings]\ndevice_id = dev-2\n");
  state->update([](Settings& s) { s.session_token = ""; });
  ::testing::internal::GetCapturedStdout();
  auto doc = app::load_ini(config());
  EXPECT_EQ(doc.get("settings", "device_id"), "dev-2");
  EXPECT_EQ(doc.get("settings", "power_balance"), "5");
  EXPECT_EQ(state->settings().device_id, "dev-2");
}

TEST_F(AppStateTest, SaveKeepsForeignKeysAndSectionsAndIsOwnerOnly) {
  write_config("[other]\nx = 1\n\n[settings]\nsession_token = old\nforeign_key = keep me\n");
  ::chmod(config().c_str(), 0644);
  std::unique_ptr<AppState> state;
  capture_load(state);
  // Another program writes a key after start-up: the save keeps it too.
  write_config(app::read_file_bytes(config()) + "late_key = 100%\n");
  ::testing::internal::CaptureStdout();
  state->update([](Settings& s) {
    s.session_token = "new";
    s.energy_balance = 7;
    s.output_dir = "/out/放这里";
  });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(app::read_file_bytes(config()),
            "[other]\nx = 1\n\n[settings]\nsession_token = new\nforeign_key = keep me\n"
            "late_key = 100%\naccount_uid = \naccount_email = \npower_balance = 7\n"
            "device_id = \noutput_dir = /out/放这里\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fresh holder reads back what was saved, "%" verbatim.
  std::unique_ptr<AppState> again;
  EXPECT_EQ(capture_load(again), "");
  EXPECT_EQ(again->settings().session_token, "new");
  EXPECT_EQ(app::load_ini(config()).get("settings", "late_key"), "100%");
}

TEST_F(AppStateTest, SaveAfterDamageWritesACleanFile) {
  write_config("[settings]\nsession_token = t\n");
  std::unique_ptr<AppState> state;
  capture_load(state);
  write_config(std::string(64, '\0'));
  ::testing::internal::CaptureStdout();
  state->save_config();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[server] WARN config_repaired config.ini 内容损坏", 0), 0u) << out;
  EXPECT_EQ(app::load_ini(config()).get("settings", "session_token"), "t");
}

TEST_F(AppStateTest, FailedWriteIsLoggedAndValuesStay) {
  std::unique_ptr<AppState> state;
  capture_load(state);
  app::set_sleeper([](double) {});
  app::set_rename_hook([](const char*, const char*) {
    errno = EBUSY;
    return -1;
  });
  ::testing::internal::CaptureStdout();
  state->update([](Settings& s) { s.session_token = "secret-token-value"; });
  const std::string out = ::testing::internal::GetCapturedStdout();
  app::set_sleeper({});
  EXPECT_EQ(out.rfind("[server] WARN config_save_failed system_error: ", 0), 0u) << out;
  EXPECT_EQ(out.find("secret-token-value"), std::string::npos);
  EXPECT_EQ(state->settings().session_token, "secret-token-value");
  EXPECT_FALSE(fs::exists(config()));
  for (auto& e : fs::directory_iterator(dir())) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(AppStateTest, ConcurrentSavesEndWithTheNewestValues) {
  std::unique_ptr<AppState> state;
  capture_load(state);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        state->update([&](Settings& s) {
          s.account_uid = std::to_string(t);
          s.energy_balance += 1;
        });
    });
  }
  for (auto& th : threads) th.join();
  auto doc = app::load_ini(config());
  EXPECT_EQ(doc.get("settings", "power_balance"), "80");
  EXPECT_EQ(doc.get("settings", "account_uid"), state->settings().account_uid);
}

}  // namespace
}  // namespace server
