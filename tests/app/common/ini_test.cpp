#include "app/common/ini.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/manual_clock.h"
#include "support/process.h"

namespace app {
namespace {
namespace fs = std::filesystem;

TEST(ParseIni, AcceptedForms) {
  auto doc = parse_ini(
      "\xEF\xBB\xBF# comment\r\n; another\n[settings]\nKey = Value with = sign\nother: colon\n"
      "empty =\nmulti = first\n  second line\n\n[dup]\na = 1\n[settings]\nkey = later\n"
      "[indented]\n  a = 1\n  b = 2\n      deeper\n  c = 3\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get("settings", "KEY"), "later");
  EXPECT_EQ(doc->get("settings", "other"), "colon");
  EXPECT_EQ(doc->get("settings", "empty"), "");
  EXPECT_EQ(doc->get("settings", "multi"), "first\nsecond line");
  EXPECT_EQ(doc->get("dup", "a"), "1");
  // Keys indented alike are separate entries; only a deeper line continues one.
  EXPECT_EQ(doc->get("indented", "a"), "1");
  EXPECT_EQ(doc->get("indented", "b"), "2\ndeeper");
  EXPECT_EQ(doc->get("indented", "c"), "3");
  EXPECT_FALSE(doc->get("Settings", "key"));  // section names are case-sensitive
  EXPECT_EQ(doc->sections().size(), 3u);
}

TEST(ParseIni, RejectedTexts) {
  struct Case {
    const char* text;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {"key = before section\n", "syntax", "第 1 行出现在任何 [节名] 之前"},
      {"[s]\njust words\n", "syntax", "第 2 行既不是 [节名] 也不是 key = value"},
      {"[s]\n= value\n", "syntax", "第 2 行既不是 [节名] 也不是 key = value"},
      {"[unclosed\n", "syntax", "第 1 行的节名不完整"},
      {"[]\n", "syntax", "第 1 行的节名不完整"},
      {"[s]\nk = \xc3\x28\n", "encoding", "不是有效的 UTF-8 文本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IniParseError e;
    EXPECT_FALSE(parse_ini(c.text, &e));
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(IniDocument, WritesAndReadsBack) {
  IniDocument doc;
  doc.set("settings", "Token", "a%b %(x)s ;#");
  doc.set("settings", "multi", "one\ntwo");
  doc.set("other", "k", "");
  doc.set("settings", "token", "replaced %");
  EXPECT_EQ(doc.to_text(),
            "[settings]\ntoken = replaced %\nmulti = one\n\ttwo\n\n[other]\nk = \n\n");
  auto back = parse_ini(doc.to_text());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get("settings", "token"), "replaced %");
  EXPECT_EQ(back->get("settings", "multi"), "one\ntwo");
  EXPECT_EQ(back->to_text(), doc.to_text());
}

// Whatever a route stores (an e-mail typed by the user, a token from the gateway),
// the written file must load again: a file that fails to parse, or that holds a
// zero byte, would be quarantined with every setting in it.
TEST(IniDocument, AnyStoredValueReadsBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\n\nb", "a\n\nb"},          // blank line inside a value
      {"a\n\n\n  b\n", "a\n\n\nb"},  // several, indented, trailing break
      {"\nstarts with a break", "\nstarts with a break"},
      {"[not a section]\n= x", "[not a section]\n= x"},
      {std::string("nul\0byte", 8), "nulbyte"},  // a zero byte reads as a torn write
      {"cr\r\nlf", "cr\nlf"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(value));
    IniDocument doc;
    doc.set("settings", "v", value);
    doc.set("settings", "after", "kept");
    const std::string text = doc.to_text();
    EXPECT_EQ(text.find('\0'), std::string::npos);
    IniParseError e;
    auto back = parse_ini(text, &e);
    ASSERT_TRUE(back) << e.message << "\n" << text;
    EXPECT_EQ(back->get("settings", "v"), expected);
    EXPECT_EQ(back->get("settings", "after"), "kept");
  }
}

class LoadIniTest : public ::testing::Test {
 protected:
  fs::path file() const { return fs::path(dir_.path()) / "config.ini"; }
  IniDocument load() {
    reports_.clear();
    return load_ini(
        file(), [this](const std::string& m) { reports_.push_back(m); }, clock_);
  }
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename() != "config.ini") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testsupport::TempDir dir_;
  testsupport::ManualClock clock_;  // stands still: every backup is stamped the same second
  std::vector<std::string> reports_;
};

TEST_F(LoadIniTest, MissingFileIsSilentlyEmpty) {
  EXPECT_TRUE(load().empty());
  EXPECT_TRUE(reports_.empty());
}

TEST_F(LoadIniTest, UnreadableFileIsReportedAndLeftAlone) {
  fs::create_directory(file());  // a folder where the file should be
  EXPECT_TRUE(load().empty());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], "config.ini 无法读取：Is a directory");
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(LoadIniTest, DamageIsQuarantinedWithNumberedBackups) {
  // Three damaged files in the same second (the clock stands still): the backups get -1
  // and -2.
  for (int i = 0; i < 3; ++i) {
    std::ofstream(file(), std::ios::binary) << std::string(i == 0 ? 0 : 8, '\0');
    EXPECT_TRUE(load().empty());
    ASSERT_EQ(reports_.size(), 1u);
  }
  auto names = backups();
  ASSERT_EQ(names.size(), 3u);
  const std::string base = names[0];
  EXPECT_EQ(base.rfind("config.ini.corrupt-", 0), 0u);
  EXPECT_EQ(base.size(), std::string("config.ini.corrupt-20260101-120000").size());
  EXPECT_EQ(names[1], base + "-1");
  const std::string last = base + "-2";
  EXPECT_EQ(names[2], last);
  EXPECT_EQ(reports_[0],
            "config.ini 内容损坏（空文件或含 NUL 字节，通常是上次写入被强行打断），已备份为 " +
                last + " 并使用默认配置");
}

TEST_F(LoadIniTest, ParseFailureNamesKindAndBackup) {
  std::ofstream(file()) << "no section = here\n";
  EXPECT_TRUE(load().empty());
  ASSERT_EQ(reports_.size(), 1u);
  auto names = backups();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(reports_[0], "config.ini 解析失败（syntax: 第 1 行出现在任何 [节名] 之前），已备份为 " +
                             names[0] + " 并使用默认配置");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LoadIniTest, FilesThatAreNotSettingsAreMovedAsideUnread) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string report_start;
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "config.ini 不是普通文件（命名管道），已备份为 config.ini.corrupt-"},
      {"1 GiB", [](const fs::path& p) { fs::resize_file((std::ofstream(p), p), 1ull << 30); },
       "config.ini 过大（1073741824 字节，设置文件上限为 1024 KiB），已备份为 config.ini.corrupt-"},
      {"1 MiB + 1",
       [](const fs::path& p) { std::ofstream(p) << "[s]\n"
                                                << std::string(1 << 20, ';'); },
       "config.ini 过大（1048580 字节，设置文件上限为 1024 KiB），已备份为 config.ini.corrupt-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(file());
    const long peak_before = testsupport::proc_status_kib(::getpid(), "VmHWM");
    EXPECT_TRUE(load().empty());  // the FIFO's open would block here for ever
    EXPECT_LT(testsupport::proc_status_kib(::getpid(), "VmHWM") - peak_before, 8 * 1024);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].rfind(c.report_start, 0), 0u) << reports_[0];
    EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
    for (const auto& b : backups()) fs::remove(fs::path(dir_.path()) / b);
  }
  // A settings file just under the limit still loads.
  std::ofstream(file()) << "[settings]\nk = v\n" << std::string(INI_MAX_BYTES - 32, ';');
  EXPECT_EQ(load().get("settings", "k"), "v");
  EXPECT_TRUE(reports_.empty());
}

TEST(LoadIniBackup, AFailedMoveIsReportedAsSuch) {
  // A name so long that no backup name fits: the rename fails whatever our rights.
  testsupport::TempDir dir;
  const fs::path file = fs::path(dir.path()) / (std::string(240, 'c') + ".ini");
  std::ofstream(file) << "not ini\n";
  std::vector<std::string> reports;
  EXPECT_TRUE(load_ini(file, [&](const std::string& m) { reports.push_back(m); }).empty());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("），备份失败（File name too long），文件留在原处，使用默认配置"),
            std::string::npos)
      << reports[0];
  EXPECT_EQ(reports[0].find("已备份为"), std::string::npos);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace app
