// The preview and apply routes through the real server: a rendered card edited into the
// given output folder (and into the default one), progress lines, and the input errors.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/common/base64.h"
#include "app/common/fs.h"
#include "app/image/image.h"
#include "lines.h"
#include "support/process.h"
#include "support/server_process.h"

namespace {
namespace fs = std::filesystem;
using namespace batch_edit_test;
using nlohmann::json;
using testsupport::ServerProcess;

class BatchEditApplyRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    const ColorPlane ground = card(300, 120, {250, 244, 236});
    line_ = draw_line(ground, {{"5", 40}, {"折", 72, 40, kCjkBoldFont}}, {40, 30, 30});
    write_card(file_, line_.plane);
  }
  json task() const {
    return {{"id", "t1"},
            {"file", file_},
            {"enabled", true},
            {"brand_font", ""},
            {"font_path", kLatinBoldFont},
            {"polarity", "dark"},
            {"ink", {40, 30, 30}},
            {"bbox", line_.seg["ink_bbox"]},
            {"ink_bbox", line_.seg["ink_bbox"]},
            {"new", "3折"},
            {"segments", {line_.seg}}};
  }
  std::pair<int, json> post(const std::string& route, const json& body) {
    const auto r = server_.request("POST", route, body.dump());
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  testsupport::TempDir work_;
  std::string file_ = work_.path() + "/card.png";
  Line line_;
  ServerProcess server_;
};

TEST_F(BatchEditApplyRoutes, ApplyWritesEditedCopies) {
  const std::string out = work_.path() + "/out/nested";
  const auto [status, r] =
      post("/api/batch-edit/apply", {{"tasks", {task()}}, {"output_dir", " " + out + " "}});
  ASSERT_EQ(status, 200) << r.dump();
  EXPECT_EQ(r["output_dir"], out);
  EXPECT_EQ(r["expanded"], 0);
  ASSERT_EQ(r["results"].size(), 1u);
  EXPECT_EQ(r["results"][0]["ok"], true);
  EXPECT_EQ(r["results"][0]["output"], out + "/card_改后.png");
  EXPECT_EQ(r["progress"], json::array({"改图 1/1：card.png"}));
  const auto edited =
      app::text_toolkit::to_color_plane(app::image::read_image(out + "/card_改后.png"));
  EXPECT_GT(mean_diff(edited, line_.plane, padded(line_.boxes[0], 2)), 5.0);
  EXPECT_EQ(changed_outside(line_.plane, edited, padded(line_.boxes[0], 8)), 0);

  // Without a folder: batch-edit-output in the application-data directory.
  const auto [s2, r2] = post("/api/batch-edit/apply", {{"tasks", {task()}}});
  ASSERT_EQ(s2, 200) << r2.dump();
  EXPECT_EQ(r2["output_dir"], (fs::path(server_.data_dir()) / "batch-edit-output").string());
  EXPECT_TRUE(fs::exists(fs::path(server_.data_dir()) / "batch-edit-output" / "card_改后.png"));
}

TEST_F(BatchEditApplyRoutes, InputErrors) {
  app::atomic_write_text(work_.path() + "/a-file", "x");
  struct Case {
    const char* route;
    json body;
    std::string error;
  } cases[] = {
      {"/api/batch-edit/apply", json::object(), "没有要执行的任务"},
      {"/api/batch-edit/apply", {{"tasks", json::array()}}, "没有要执行的任务"},
      {"/api/batch-edit/preview", {{"task", "x"}}, "缺少任务"},
  };
  for (const auto& c : cases) {
    const auto [status, r] = post(c.route, c.body);
    EXPECT_EQ(status, 400) << c.route;
    EXPECT_EQ(r["error"], c.error) << c.route;
  }
  const auto [status, r] = post("/api/batch-edit/apply",
                                {{"tasks", {task()}}, {"output_dir", work_.path() + "/a-file"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(r["error"].get<std::string>().rfind("输出目录不可用：", 0), 0u) << r.dump();
}

TEST_F(BatchEditApplyRoutes, PreviewOrNote) {
  const auto [status, r] = post("/api/batch-edit/preview", {{"task", task()}});
  ASSERT_EQ(status, 200);
  const auto png = app::base64_decode_strict(r["preview"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(app::image::detect_format(*png), app::image::Format::kPng);
  json blank = task();
  blank.erase("segments");
  blank["ink_bbox"] = json::array({200, 90, 260, 110});
  const auto [s2, r2] = post("/api/batch-edit/preview", {{"task", blank}});
  ASSERT_EQ(s2, 200);
  EXPECT_EQ(r2, (json{{"preview", ""}, {"note", "预览失败：未定位到文字"}}));
}

}  // namespace
