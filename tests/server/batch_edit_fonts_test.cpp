// The font routes of the batch edit through the real server: the library status, the
// face list, and their refresh rule.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/common/json.h"
#include "support/process.h"
#include "support/server_process.h"

namespace {
namespace fs = std::filesystem;
using testsupport::ServerProcess;

class FontRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    fonts_ = fonts_dir_.path();
    fs::create_symlink("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", fonts_ + "/wqy-zenhei.ttc");
    fs::create_symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                       fonts_ + "/DejaVuSans.ttf");
    server_ = std::make_unique<ServerProcess>(
        ServerProcess::Options{.env = {{"ZELVOR_FONT_DIRS", fonts_}}});
  }
  nlohmann::json get(const std::string& target) {
    const testsupport::HttpReply r = server_->request("GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return nlohmann::json::parse(r.body);
  }

  testsupport::TempDir fonts_dir_;
  std::string fonts_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(FontRoutes, StatusIsBuiltOnlyOnRefresh) {
  const std::string index_dir = (fs::path(server_->data_dir()) / "font-index" / "v2").string();
  EXPECT_EQ(
      get("/api/batch-edit/fonts"),
      (nlohmann::json{
          {"ready", false}, {"font_count", 0}, {"indexed_chars", 0}, {"index_dir", index_dir}}));
  EXPECT_EQ(get("/api/batch-edit/fonts?refresh=yes")["ready"], false);
  const nlohmann::json built = get("/api/batch-edit/fonts?refresh=1");
  EXPECT_EQ(built["ready"], true);
  EXPECT_EQ(built["font_count"], 1);  // DejaVu draws no CJK
  EXPECT_TRUE(fs::exists(index_dir + "/fonts.json"));
}

TEST_F(FontRoutes, FontListRescansOnlyWhenAsked) {
  const nlohmann::json first = get("/api/batch-edit/font-list");
  ASSERT_EQ(first["fonts"].size(), 4u);  // three faces of the collection, one of DejaVu
  const nlohmann::json& face = first["fonts"][0];
  EXPECT_EQ(face["path"], fonts_ + "/wqy-zenhei.ttc");
  EXPECT_EQ(face["index"], 0);
  EXPECT_EQ(face["family"], "WenQuanYi Zen Hei");
  EXPECT_EQ(face["stem"], "wqy-zenhei");
  EXPECT_EQ(face["cjk"], true);
  for (const char* key : {"style", "alias", "weight"}) EXPECT_TRUE(face.contains(key)) << key;

  fs::create_symlink("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
                     fonts_ + "/LiberationSans-Regular.ttf");
  EXPECT_EQ(get("/api/batch-edit/font-list"), first);
  EXPECT_EQ(get("/api/batch-edit/font-list?refresh=yes"), first);
  EXPECT_EQ(get("/api/batch-edit/font-list?refresh=true")["fonts"].size(), 5u);
}

// The template editor's font search shares the face list: exact family names before partial
// ones, and no match is an answer, not an error.
TEST_F(FontRoutes, TemplateFontSearchFindsFacesByFamily) {
  const nlohmann::json exact =
      get("/api/psd-template/font-search?name=%20wenquanyi%20zen%20hei%20");
  EXPECT_EQ(exact["ok"], true);
  EXPECT_EQ(exact["match"]["family"], "WenQuanYi Zen Hei");
  EXPECT_EQ(exact["match"]["path"], fonts_ + "/wqy-zenhei.ttc");
  EXPECT_EQ(get("/api/psd-template/font-search?name=DejaVu")["match"]["family"], "DejaVu Sans");
  EXPECT_EQ(get("/api/psd-template/font-search?name=Nonexistent%20Face")["match"], nullptr);
  const testsupport::HttpReply missing = server_->request("GET", "/api/psd-template/font-search");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(nlohmann::json::parse(missing.body)["error"], "缺少 name 参数");
}

TEST(FontSelftest, FontModulesAnswerOk) {
  for (const char* name : {"app.font_match", "app.brand_fonts", "app.bitmap_cv"}) {
    testsupport::TempDir data;
    testsupport::ChildProcess p(
        {testsupport::server_path(), "--selftest-import", name},
        {{"ZELVOR_APP_DATA_DIR", data.path()},
         {"ZELVOR_PORT", std::to_string(testsupport::free_port())},
         {"ZELVOR_BRIDGE_PORT", std::to_string(testsupport::free_port())},
         {"ZELVOR_BRIDGE_WS_PORT", std::to_string(testsupport::free_port())}},
        false);
    EXPECT_EQ(p.wait_exit(), 0) << name;
    ASSERT_FALSE(p.lines().empty()) << name;
    EXPECT_EQ(p.lines().back(), "OK") << name;
  }
}

}  // namespace
