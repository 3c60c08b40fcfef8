// The script library: file-name rule, save / list / read round trips, encodings, limits.
#include "app/script_agent/script_library.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/error.h"
#include "support/process.h"

namespace {
namespace fs = std::filesystem;
using app::AppError;
using app::ErrorCode;
using namespace app::script_agent;

// Runs `f` and returns the AppError it throws (fails the test when it does not).
template <typename F>
AppError error_of(F f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no AppError thrown";
  return AppError(ErrorCode::kInternal, "");
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(ScriptFileName, SeparatorsReservedCharactersAndDots) {
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"a/b c", "a_b_c"},
      {"../../etc/passwd", "etc_passwd"},
      {"..", "未命名脚本"},
      {". . ._.", "未命名脚本"},
      {"\\/:*?\"<>|", "未命名脚本"},
      {"改价格  脚本", "改价格_脚本"},
      {"全角\xE3\x80\x80空格", "全角_空格"},
      {"tab\there\nnew", "tab_here_new"},
      {"ctl\x01\x1f\x7fname", "ctl_name"},
      {"v1.2", "v1.2"},
      {"_x_", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_file_name(c.name), c.file) << c.name;
  // A NUL inside the name would cut the path short: it is a separator too.
  EXPECT_EQ(script_file_name(std::string("a\0b", 3)), "a_b");
}

TEST(ScriptLibrary, SaveListReadRoundTripStaysInTheFolder) {
  testsupport::TempDir temp;
  fs::path root = temp.path();
  fs::path dir = scripts_dir(root / "data");
  ASSERT_TRUE(fs::is_directory(dir));

  auto saved = save_script(dir, "  ../../逃逸  ", "alert('一');\n");
  EXPECT_EQ(saved["name"], "逃逸");
  EXPECT_EQ(fs::path(saved["path"].get<std::string>()).parent_path(), dir);
  EXPECT_FALSE(fs::exists(root / "逃逸.jsx"));
  // The same name replaces the script.
  save_script(dir, "逃逸", "alert('二');");
  auto read = read_script(saved["path"].get<std::string>());
  EXPECT_EQ(read["code"], "alert('二');");
  EXPECT_EQ(read["name"], "逃逸");

  save_script(dir, "..", "x");
  write_bytes(dir / "plain.js", "y");
  write_bytes(dir / "notes.txt", "z");
  // Give the files distinct times: newest first, ties in listing order.
  auto set_time = [](const fs::path& p, time_t t) {
    utimbuf times{t, t};
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
  };
  set_time(dir / "逃逸.jsx", 1000);
  set_time(dir / "未命名脚本.jsx", 3000);
  set_time(dir / "plain.js", 3000);
  auto list = list_scripts(dir);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "未命名脚本");
  EXPECT_EQ(list[1]["name"], "plain");
  EXPECT_EQ(list[2]["name"], "逃逸");
  EXPECT_EQ(list[2]["updated_at"], 1000);
}

TEST(ScriptLibrary, SaveRefusesBlankInput) {
  testsupport::TempDir temp;
  auto e = error_of([&] { save_script(temp.path(), " \t", "x"); });
  EXPECT_EQ(e.code(), ErrorCode::kInvalidInput);
  EXPECT_EQ(e.user_text(), "脚本名称不能为空");
  e = error_of([&] { save_script(temp.path(), "a", " \n "); });
  EXPECT_EQ(e.user_text(), "脚本内容为空");
  // The library folder is a file: the write fails with the reason.
  write_bytes(fs::path(temp.path()) / "blocked", "");
  e = error_of([&] { save_script(fs::path(temp.path()) / "blocked", "a", "x"); });
  EXPECT_EQ(e.code(), ErrorCode::kInternal);
  EXPECT_EQ(e.user_text().rfind("保存失败：", 0), 0u) << e.user_text();
}

TEST(ScriptLibrary, ReadEncodingsLimitsAndRefusals) {
  testsupport::TempDir temp;
  fs::path dir = temp.path();
  // "改价格" in GBK.
  write_bytes(dir / "gbk.JSX", "// \xB8\xC4\xBC\xDB\xB8\xF1\n");
  EXPECT_EQ(read_script((dir / "gbk.JSX").string())["code"], "// 改价格\n");

  write_bytes(dir / "max.js", std::string(SCRIPT_READ_LIMIT, 'a'));
  EXPECT_EQ(read_script((dir / "max.js").string())["code"].get<std::string>().size(),
            SCRIPT_READ_LIMIT);
  write_bytes(dir / "over.js", std::string(SCRIPT_READ_LIMIT + 1, 'a'));
  write_bytes(dir / "binary.jsx", std::string("\xFF\xFF\x80\x80", 4));
  write_bytes(dir / "notes.txt", "x");
  fs::create_directory(dir / "folder.jsx");

  struct Case {
    std::string path;
    ErrorCode code;
    std::string text;
  } cases[] = {
      {"  ", ErrorCode::kInvalidInput, "路径不能为空"},
      {(dir / "over.js").string(), ErrorCode::kInvalidInput, "脚本文件超过 2MB，无法载入"},
      {(dir / "notes.txt").string(), ErrorCode::kInvalidInput, "只支持 .jsx / .js 脚本文件"},
      {(dir / "missing.jsx").string(), ErrorCode::kNotFound,
       "文件不存在：" + (dir / "missing.jsx").string()},
      {(dir / "folder.jsx").string(), ErrorCode::kNotFound,
       "文件不存在：" + (dir / "folder.jsx").string()},
      // The name ends at the NUL for the system: the extension must not be read past it.
      {(dir / "notes.txt").string() + std::string(1, '\0') + ".jsx", ErrorCode::kNotFound,
       "文件不存在：" + (dir / "notes.txt").string() + std::string(1, '\0') + ".jsx"},
  };
  for (const auto& c : cases) {
    auto e = error_of([&] { read_script(c.path); });
    EXPECT_EQ(e.code(), c.code) << c.path;
    EXPECT_EQ(e.user_text(), c.text) << c.path;
  }
  auto e = error_of([&] { read_script((dir / "binary.jsx").string()); });
  EXPECT_EQ(e.code(), ErrorCode::kInternal);
  EXPECT_EQ(e.user_text().rfind("无法读取脚本文件：", 0), 0u);
}

TEST(ScriptLibrary, ReadExpandsHome) {
  testsupport::TempDir temp;
  write_bytes(fs::path(temp.path()) / "home.jsx", "ok");
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", temp.path().c_str(), 1);
  auto read = read_script("~/home.jsx");
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(read["code"], "ok");
}

}  // namespace
