// The spreadsheet reader on workbooks that other tools wrote: LibreOffice (converted
// from .fods and CSV in one headless run) and libxlsxwriter, plus hand-built and
// hostile archives. The fixtures are made once per build tree (support helper).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/common/clock.h"
#include "app/xlsx_reader/xlsx_reader.h"
#include "support/process.h"
#include "support/spreadsheet_fixtures.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kSourceDir = std::string(APP_SOURCE_DIR) + "/tests/app/xlsx_reader";

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fixture folder; its name changes with every input so stale caches are not used.
const std::string& fixtures() {
  static const std::string dir = [] {
    const std::string inputs = file_text(kSourceDir + "/fixtures/lo_types.fods") +
                               file_text(kSourceDir + "/fixtures/lo_1904.fods") +
                               file_text(kSourceDir + "/hostile_fixtures.py") +
                               std::to_string(fs::file_size(testsupport::xlsx_writer_path()));
    const std::string name = "xlsx-reader-" + std::to_string(std::hash<std::string>{}(inputs));
    return testsupport::cached_fixture_dir(name, [](const std::string& out) {
      std::ofstream csv(out + "/lo_wide.csv");
      for (int c = 1; c <= 20; ++c) csv << (c > 1 ? "," : "") << "c" << c;
      csv << "\n";
      for (int r = 1; r <= 2001; ++r) {
        for (int c = 1; c <= 20; ++c) {
          csv << (c > 1 ? "," : "");
          if (c % 2)
            csv << "r" << r << "c" << c;
          else
            csv << r * c + 0.5;
        }
        csv << "\n";
      }
      csv.close();
      testsupport::libreoffice_convert(
          {kSourceDir + "/fixtures/lo_types.fods", kSourceDir + "/fixtures/lo_1904.fods",
           out + "/lo_wide.csv"},
          out);
      testsupport::ChildProcess writer({testsupport::xlsx_writer_path(), out}, {}, false);
      ASSERT_EQ(writer.wait_exit(std::chrono::seconds(60)), 0) << writer.stderr_text();
      testsupport::ChildProcess hostile(
          {"/usr/bin/python3", kSourceDir + "/hostile_fixtures.py", out, out + "/lxw_types.xlsx"},
          {}, false);
      ASSERT_EQ(hostile.wait_exit(std::chrono::seconds(120)), 0) << hostile.stderr_text();
    });
  }();
  return dir;
}

json read(const std::string& name, const app::xlsx::ReadLimits& limits = {}) {
  return app::xlsx::read_workbook(fixtures() + "/" + name, limits);
}

std::string read_error(const std::string& path) {
  try {
    app::xlsx::read_workbook(path);
  } catch (const app::xlsx::ExcelReadError& e) {
    EXPECT_EQ(e.code(), app::ErrorCode::kInvalidInput);
    return e.user_text();
  }
  ADD_FAILURE() << "no error for " << path;
  return "";
}

TEST(XlsxReader, LibreOfficeWorkbookGivesEveryKindOfValueAsText) {
  json book = read("lo_types.xlsx");
  EXPECT_EQ(book["sheet"], "上新");
  EXPECT_EQ(book["headers"],
            json({"标题", "数量", "单价", "日期", "在售", "合计", "标题2", "上架时间"}));
  // LibreOffice stores truth values as the numbers 1 and 0 with a general format, so
  // their cached values read as numbers; three empty rows between are skipped.
  EXPECT_EQ(book["rows"], json::parse(R"([
    {"标题": "夏季新品 T 恤", "数量": "3", "单价": "19.9", "日期": "2024-05-01 00:00:00",
     "在售": "1", "合计": "59.7", "标题2": "副标题", "上架时间": "2024-05-01 08:30:15"},
    {"标题": "冬季款", "数量": "1000000", "单价": "", "日期": "", "在售": "0",
     "合计": "冬季款  !", "标题2": "", "上架时间": ""}])"));
  EXPECT_EQ(book["row_count"], 2);
  EXPECT_EQ(book["truncated"], false);
}

TEST(XlsxReader, DatesFollowTheWorkbooksDateSystem) {
  json book = read("lo_1904.xlsx");
  EXPECT_EQ(book["sheet"], "Mac");
  EXPECT_EQ(book["rows"], json::parse(R"([{"日期": "2024-05-01 00:00:00", "数字": "45413"}])"));
}

TEST(XlsxReader, LibxlsxwriterWorkbookWithBlankLeadingRowsAndRepeatedHeaders) {
  json book = read("lxw_types.xlsx");
  EXPECT_EQ(book["sheet"], "商品表");
  // Row 3 is the header; the empty cell, "none" and "NULL" name no column.
  EXPECT_EQ(book["headers"], json({"价格", "价格2", "价格3", "日期", "时间", "上架", "公式",
                                   "文本公式", "富文本", "小数"}));
  EXPECT_EQ(book["rows"], json::parse(R"([
    {"价格": "12", "价格2": "带空格", "价格3": "0.1", "日期": "2024-05-01 00:00:00",
     "时间": "12:30:00", "上架": "True", "公式": "24", "文本公式": "ab", "富文本": "红色 加粗",
     "小数": "0.00000015"},
    {"价格": "", "价格2": "", "价格3": "-3", "日期": "2024-12-31 23:59:59", "时间": "",
     "上架": "False", "公式": "", "文本公式": "", "富文本": "", "小数": ""},
    {"价格": "last", "价格2": "", "价格3": "", "日期": "2023-10-01 00:00:00",
     "时间": "2024-05-01 00:00:00", "上架": "", "公式": "", "文本公式": "", "富文本": "",
     "小数": ""}])"));
}

TEST(XlsxReader, AfterTwoThousandRowsTheRestIsTruncated) {
  for (const char* name : {"lxw_rows.xlsx", "lo_wide.xlsx"}) {
    json book = read(name);
    EXPECT_EQ(book["row_count"], 2000) << name;
    EXPECT_EQ(book["rows"].size(), 2000u) << name;
    EXPECT_EQ(book["truncated"], true) << name;
  }
  json rows = read("lxw_rows.xlsx")["rows"];
  EXPECT_EQ(rows[0], json({{"title", "商品1"}}));
  EXPECT_EQ(rows[1999], json({{"title", "商品2000"}}));
  json wide = read("lo_wide.xlsx")["rows"];
  EXPECT_EQ(wide[0]["c1"], "r1c1");
  EXPECT_EQ(wide[0]["c2"], "2.5");
  EXPECT_EQ(wide[1999]["c20"], "40000.5");
}

TEST(XlsxReader, HeaderCheckKeepsTheDefinitionsOrder) {
  json book = read("lxw_rows.xlsx");
  json defs = json::parse(R"([{"key": "title"}, {"key": ""}, {"name": "x"}, {"key": "img"}])");
  EXPECT_EQ(app::xlsx::check_headers(book, defs), json({{"missing", {"img"}},
                                                        {"matched", {"title"}},
                                                        {"row_count", 2000},
                                                        {"truncated", true}}));
}

TEST(XlsxReader, PrefixedNamesEscapesAndPhoneticRuns) {
  json book = read("prefixed.xlsx");
  EXPECT_EQ(book["sheet"], "表一");
  EXPECT_EQ(book["headers"], json({"名称", "数量", "备 注"}));
  EXPECT_EQ(book["rows"],
            json::parse(R"([{"名称": "第一行\r\n第二行", "数量": "7", "备 注": "#DIV/0!"}])"));
}

TEST(XlsxReader, EntitiesAreNeverExpanded) {
  json book = read("entity.xlsx");
  ASSERT_EQ(book["rows"].size(), 1u);
  const std::string text = book["rows"][0]["名称"];
  EXPECT_EQ(text.find("root:"), std::string::npos) << text;
  EXPECT_EQ(text.find("展开"), std::string::npos) << text;
}

TEST(XlsxReader, FilesThatAreNoReadableWorkbookFailWithTheirReason) {
  const std::string open_failed = "Excel 打开失败（请确认是 .xlsx 格式）：";
  EXPECT_EQ(read_error(fixtures() + "/nope.xlsx"),
            "Excel 文件不存在：" + fixtures() + "/nope.xlsx");
  EXPECT_EQ(read_error(fixtures() + "/not_zip.xlsx"), open_failed + "不是 ZIP 格式的文件");
  EXPECT_EQ(read_error(fixtures() + "/truncated.xlsx"), open_failed + "不是 ZIP 格式的文件");
  const std::string damaged = read_error(fixtures() + "/damaged.xlsx");
  EXPECT_EQ(damaged.rfind(open_failed + "解压 xl/worksheets/sheet1.xml 失败", 0), 0u) << damaged;
  EXPECT_EQ(read_error(kSourceDir + "/fixtures/lo_types.fods"),
            open_failed + "不是 ZIP 格式的文件");
  EXPECT_EQ(read_error(fixtures()), open_failed + "这是一个文件夹，不是文件");
  // A workbook whose sheet has no non-empty cell.
  testsupport::TempDir dir;
  testsupport::write_xlsx_rows(dir.path() + "/empty.xlsx", {{""}, {"", ""}});
  EXPECT_EQ(read_error(dir.path() + "/empty.xlsx"), "Excel 第一行没有读到任何表头，请检查文件");
  testsupport::write_xlsx_rows(dir.path() + "/markers.xlsx", {{"none", "Null", "unnamed"}, {"a"}});
  EXPECT_EQ(read_error(dir.path() + "/markers.xlsx"), "Excel 第一行没有读到任何表头，请检查文件");
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(XlsxReader, ZipBombsStopAtTheCapInBoundedTimeAndMemory) {
  const std::string path = fixtures() + "/bomb_strings.xlsx";
  ASSERT_LT(fs::file_size(path), 2u << 20);  // 256 MiB inflated from a small file
  const double start = app::monotonic_seconds();
  EXPECT_EQ(read_error(path),
            "Excel 打开失败（请确认是 .xlsx 格式）：xl/sharedStrings.xml 解压后超过 64MB，"
            "文件异常（可能是压缩炸弹）");
  // A sheet too big to read whole: the first rows are read and the rest is cut.
  json book = read("bomb_sheet.xlsx");
  EXPECT_EQ(book["headers"], json({"名称"}));
  EXPECT_EQ(book["row_count"], 2000);
  EXPECT_EQ(book["truncated"], true);
  app::xlsx::ReadLimits tight;
  tight.max_sheet_bytes = 4096;
  json cut = read("bomb_sheet.xlsx", tight);
  EXPECT_GT(cut["row_count"].get<int>(), 10);
  EXPECT_LT(cut["row_count"].get<int>(), 200);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_LT(app::monotonic_seconds() - start, 20.0);
  EXPECT_LT(max_rss_kib(), 512 * 1024);
}

TEST(XlsxReader, CellCapEndsAWideSheet) {
  app::xlsx::ReadLimits limits;
  limits.max_cells = 1000;
  try {
    read("lo_wide.xlsx", limits);
    FAIL() << "no error";
  } catch (const app::xlsx::ExcelReadError& e) {
    EXPECT_EQ(e.user_text(),
              "Excel 打开失败（请确认是 .xlsx 格式）：工作表单元格过多（超过 1000 个）");
  }
}

}  // namespace
