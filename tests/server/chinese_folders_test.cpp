// Chinese folder and file names through the real server: every route below reads and
// writes under them and answers them byte for byte. Here a name is its bytes; run against
// a Windows build (APP_TEST_WINDOWS_BUILD) each one crosses the system's UTF-16 boundary,
// where a name taken in the ANSI code page comes back as mojibake or is not found.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/fs.h"
#include "app/image/image.h"
#include "lines.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/spreadsheet_fixtures.h"

namespace {
namespace fs = std::filesystem;
using namespace batch_edit_test;
using nlohmann::json;
using testsupport::ServerProcess;

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ChineseFolders : public ::testing::Test {
 protected:
  json call(const std::string& method, const std::string& target, const json& body = nullptr,
            int expected_status = 200) {
    const auto r = server_.request(method, target, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, expected_status) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  testsupport::TempDir work_;
  const std::string dir_ = work_.path() + "/设计稿 2024";
  // The application-data folder too: scripts, templates and settings live under it.
  ServerProcess server_{ServerProcess::Options{.data_dir = work_.path() + "/应用数据"}};
};

// A card in a Chinese folder, edited with a font in another, written into a third: the
// edited picture and the review sheet land under the names the answer gives.
TEST_F(ChineseFolders, BatchEditReadsTheCardAndFontAndWritesTheEdit) {
  fs::create_directories(dir_ + "/品牌字体");
  fs::copy_file(kLatinBoldFont, dir_ + "/品牌字体/粗体.ttf");
  const Line line = draw_line(card(300, 120, {250, 244, 236}),
                              {{"5", 40}, {"折", 72, 40, kCjkBoldFont}}, {40, 30, 30});
  const std::string source = dir_ + "/海报.png";
  write_card(source, line.plane);
  const std::string out = dir_ + "/输出/改字";
  const json task = {{"id", "t1"},
                     {"file", source},
                     {"enabled", true},
                     {"brand_font", ""},
                     {"font_path", dir_ + "/品牌字体/粗体.ttf"},
                     {"polarity", "dark"},
                     {"ink", {40, 30, 30}},
                     {"bbox", line.seg["ink_bbox"]},
                     {"ink_bbox", line.seg["ink_bbox"]},
                     {"new", "3折"},
                     {"segments", {line.seg}}};
  const json r = call("POST", "/api/batch-edit/apply", {{"tasks", {task}}, {"output_dir", out}});
  EXPECT_EQ(r["output_dir"], out);
  ASSERT_EQ(r["results"].size(), 1u) << r.dump(1);
  EXPECT_EQ(r["results"][0]["ok"], true) << r.dump(1);
  EXPECT_EQ(r["results"][0]["output"], out + "/海报_改后.png");
  EXPECT_EQ(r["progress"], json::array({"改图 1/1：海报.png"}));
  const auto edited =
      app::text_toolkit::to_color_plane(app::image::read_image(out + "/海报_改后.png"));
  EXPECT_GT(mean_diff(edited, line.plane, padded(line.boxes[0], 2)), 5.0);
  EXPECT_EQ(changed_outside(line.plane, edited, padded(line.boxes[0], 8)), 0);
  const std::string sheet = r["review_sheet"];
  EXPECT_TRUE(sheet.starts_with(out + "/改字核对_")) << sheet;
  EXPECT_TRUE(fs::is_regular_file(sheet)) << sheet;
}

// A script saved under a Chinese name, listed and read back by the path it was given.
TEST_F(ChineseFolders, ScriptsAreSavedListedAndReadUnderTheirNames) {
  const json saved =
      call("POST", "/api/script/save", {{"name", "换色 脚本"}, {"code", "app.beep();"}});
  EXPECT_EQ(saved["name"], "换色_脚本");
  const std::string path = saved["path"];
  EXPECT_TRUE(path.starts_with(server_.data_dir() + "/")) << path;
  EXPECT_TRUE(path.ends_with("/换色_脚本.jsx")) << path;
  EXPECT_EQ(read_bytes(path), "app.beep();");

  const json list = call("GET", "/api/script/list");
  ASSERT_EQ(list["scripts"].size(), 1u) << list.dump(1);
  EXPECT_EQ(list["scripts"][0]["name"], "换色_脚本");
  EXPECT_EQ(list["scripts"][0]["path"], path);
  EXPECT_EQ(fs::path(path).parent_path().string(), list["dir"]);

  const json read = call("POST", "/api/script/read", {{"path", path}});
  EXPECT_EQ(read["code"], "app.beep();");
  EXPECT_EQ(read["name"], "换色_脚本");
}

// A template imported from a Chinese-named PSD and a spreadsheet in a Chinese folder.
TEST_F(ChineseFolders, TemplatesAndSpreadsheetsAreReadFromTheirFolders) {
  fs::create_directories(dir_ + "/模板");
  const std::string psd = dir_ + "/模板/主图.psd";
  std::ofstream(psd, std::ios::binary) << "8BPS template bytes";
  const json imported = call("POST", "/api/psd-template/import", {{"source_path", psd}});
  EXPECT_EQ(imported["template"]["name"], "主图");
  EXPECT_EQ(imported["template"]["source_name"], "主图.psd");
  const std::string id = imported["template"]["template_id"];
  const json got = call("GET", "/api/psd-template/get?id=" + id);
  const std::string stored = got["template"]["source_path"];
  EXPECT_EQ(stored, server_.data_dir() + "/psd-templates/" + id + "/source.psd");
  EXPECT_EQ(read_bytes(stored), "8BPS template bytes");

  fs::create_directories(dir_ + "/表格");
  const std::string xlsx = dir_ + "/表格/价格表.xlsx";
  testsupport::write_xlsx_rows(xlsx, {{"商品", "价格"}, {"连衣裙", "¥199"}});
  const json headers = call("POST", "/api/psd-template/excel-headers", {{"excel_path", xlsx}});
  EXPECT_EQ(headers["headers"], json::array({"商品", "价格"}));
  EXPECT_EQ(headers["row_count"], 1);
}

}  // namespace
