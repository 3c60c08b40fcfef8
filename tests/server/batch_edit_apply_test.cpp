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

// True when the pixels of `r` in `plane` appear unchanged somewhere in `sheet`.
bool holds(const ColorPlane& sheet, const ColorPlane& plane, const Rect& r) {
  for (int oy = 0; oy + r.height() <= sheet.height; ++oy) {
    for (int ox = 0; ox + r.width() <= sheet.width; ++ox) {
      bool same = true;
      for (int y = 0; y < r.height() && same; ++y)
        for (int x = 0; x < r.width() && same; ++x)
          for (int c = 0; c < 3 && same; ++c)
            same = sheet.px(ox + x, oy + y)[c] == plane.px(r.x0 + x, r.y0 + y)[c];
      if (same) return true;
    }
  }
  return false;
}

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

// Every task says what became of it, tasks that cannot run are listed with their reason,
// doubtful edits are named for review, and the review sheet shows each changed line
// before and after (flagged ones framed in red).
TEST_F(BatchEditApplyRoutes, EveryTaskReportsItsOutcome) {
  const std::string broken = work_.path() + "/broken.png";
  app::atomic_write_text(broken, "not an image");
  json line = task();  // whole-line redraw: no segments
  line["id"] = "t2";
  line.erase("segments");
  json blank = task();  // a box without ink
  blank["id"] = "t3";
  blank.erase("segments");
  blank["ink_bbox"] = json::array({200, 90, 260, 110});
  json off = task(), no_new = task(), no_font = task(), elsewhere = task();
  off["id"] = "t4";
  off["enabled"] = false;
  no_new["id"] = "t5";
  no_new["new"] = "  ";
  no_font["id"] = "t6";
  no_font.erase("font_path");
  elsewhere["id"] = "t7";
  elsewhere["file"] = broken;
  const std::string out = work_.path() + "/out";
  const auto [status, r] = post(
      "/api/batch-edit/apply",
      {{"tasks", {task(), line, blank, off, no_new, no_font, elsewhere}}, {"output_dir", out}});
  ASSERT_EQ(status, 200) << r.dump(1);
  ASSERT_EQ(r["results"].size(), 2u) << r.dump(1);
  const json& here = r["results"][0];
  EXPECT_EQ(here["changed"], 3);
  ASSERT_EQ(here["tasks"].size(), 3u) << here.dump(1);
  const json& span = here["tasks"][0];
  EXPECT_EQ(span["id"], "t1");
  EXPECT_EQ(span["outcome"], "changed");
  EXPECT_EQ(span["method"], "drawn");  // 「3」 is not in the bank of 「5折」
  EXPECT_EQ(span["face"], kLatinBoldFont);
  EXPECT_EQ(span["review"], json::array());
  EXPECT_EQ(here["tasks"][1]["outcome"], "changed");
  // Redrawn whole in a Latin face, 「折」 does not come out: the line reads back otherwise.
  const json& redrawn = here["tasks"][1]["review"];
  ASSERT_EQ(redrawn.size(), 2u) << redrawn.dump();
  EXPECT_EQ(redrawn[0], "整行重画：没能只改变了的字");
  EXPECT_TRUE(redrawn[1].get<std::string>().starts_with("读回的文字与要求不符：读到「"));
  EXPECT_EQ(here["tasks"][0]["read_back"]["same"], true) << here.dump(1);
  EXPECT_EQ(here["tasks"][2]["outcome"], "failed");
  EXPECT_EQ(here["tasks"][2]["reason"], "没找到原文字的笔画，这处没改");
  EXPECT_EQ(r["results"][1],
            (json{{"file", broken}, {"ok", false}, {"error", r["results"][1]["error"]}}));
  EXPECT_FALSE(r["results"][1]["error"].get<std::string>().empty());
  EXPECT_EQ(
      r["skipped_tasks"],
      (json{
          {{"id", "t4"}, {"file", file_}, {"outcome", "skipped"}, {"reason", "未勾选，未执行"}},
          {{"id", "t5"}, {"file", file_}, {"outcome", "skipped"}, {"reason", "新文字为空，未执行"}},
          {{"id", "t6"},
           {"file", file_},
           {"outcome", "skipped"},
           {"reason", "缺少字体，未执行"}}}));
  ASSERT_EQ(r["needs_review"].size(), 1u) << r.dump(1);
  EXPECT_EQ(r["needs_review"][0]["id"], "t2");
  EXPECT_EQ(r["needs_review"][0]["sheet_row"], 2);
  EXPECT_EQ(r["needs_review"][0]["output"], here["output"]);

  // The sheet beside the outputs: two rows, the second framed in red, each showing the
  // line as printed and as edited.
  const std::string sheet_path = r["review_sheet"];
  EXPECT_EQ(fs::path(sheet_path).parent_path(), out);
  EXPECT_TRUE(fs::path(sheet_path).filename().string().starts_with("改字核对_"));
  const auto sheet = app::text_toolkit::to_color_plane(app::image::read_image(sheet_path));
  std::vector<std::array<int, 3>> frames;  // colour of each row's frame, top to bottom
  for (int y = 0; y < sheet.height; ++y) {
    const float* p = sheet.px(9, y);
    const std::array<int, 3> c{int(p[0]), int(p[1]), int(p[2])};
    if (c == std::array<int, 3>{255, 255, 255}) continue;
    if (frames.empty() || frames.back() != c) frames.push_back(c);
  }
  EXPECT_EQ(frames, (std::vector<std::array<int, 3>>{{190, 190, 190}, {220, 20, 20}}));
  // The sheet holds the printed 「5」 and the edited 「3」 pixel for pixel.
  const auto edited = app::text_toolkit::to_color_plane(app::image::read_image(here["output"]));
  const Rect digit = padded(line_.boxes[0], 2);
  EXPECT_TRUE(
      holds(sheet, app::text_toolkit::to_color_plane(app::image::read_image(file_)), digit));
  EXPECT_TRUE(holds(sheet, edited, digit));
  EXPECT_GT(mean_diff(edited, line_.plane, digit), 5.0);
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
  // What the system says, in Chinese that names what to do, its own words after it.
  const struct {
    std::string dir;
    std::string error;
  } dirs[] = {{work_.path() + "/a-file/out",
               "输出目录不可用：路径中有一段是文件，不是文件夹，请换一个文件夹（Not a directory）"},
              {work_.path() + "/" + std::string(300, 'n'),
               "输出目录不可用：文件名或路径太长，请缩短名称或换一个路径较短的文件夹（File name "
               "too long）"}};
  for (const auto& d : dirs) {
    // Wine answers a name past the system's length limit as missing (Windows itself says
    // the name is too long); only the first case holds under it.
    if (!testsupport::windows_build_dir().empty() && &d != &dirs[0]) continue;
    const auto [status, r] =
        post("/api/batch-edit/apply", {{"tasks", {task()}}, {"output_dir", d.dir}});
    EXPECT_EQ(status, 400);
    EXPECT_EQ(r["error"], d.error);
  }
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
