// The "batch-cutout" workflow: validation texts, result files and names, per-file
// errors, backgrounds and sizes.
#include <gtest/gtest.h>

#include "app/batch_cutout/batch_cutout.h"
#include "app/batch_cutout/cutout_fixture.h"
#include "app/common/error.h"

namespace cutout_test {
namespace {

namespace bc = app::batch_cutout;
using app::image::Image;
using nlohmann::json;

class BatchTest : public CutoutTest {
 protected:
  std::string photo(const std::string& name, int w, int h) {
    Image img(w, h, 3, 120);
    fs::path p = root() / name;
    write_file(p,
               name.ends_with(".jpg") ? app::image::encode_jpeg(img) : app::image::encode_png(img));
    return p.string();
  }
  // The error of a failing call: {code, text}.
  std::pair<app::ErrorCode, std::string> refusal(const json& body) {
    try {
      bc::batch_cutout(body);
    } catch (const app::AppError& e) {
      return {e.code(), e.user_text()};
    }
    return {app::ErrorCode::kInternal, "(no error)"};
  }
};

TEST_F(BatchTest, RefusesInvalidInput) {
  install_model(standard_model());
  const std::string f = photo("a.png", 20, 10);
  struct Case {
    json body;
    std::string text;
  } cases[] = {
      {{{"files", "a.png"}}, "图片列表格式无效"},
      {{{"files", {{"a", 1}}}}, "图片列表格式无效"},
      {{{"files", json::array()}}, "请先添加图片"},
      {json::object(), "请先添加图片"},
      {{{"files", {"", "   ", nullptr}}}, "请先添加图片"},
      {{{"files", {f}}, {"size", "1024×1024"}}, "输出尺寸无效"},
      {{{"files", {f}}, {"size", "12345x10"}}, "输出尺寸无效"},
      {{{"files", {f}}, {"size", "100x"}}, "输出尺寸无效"},
      {{{"files", {f}}, {"size", "-1x100"}}, "输出尺寸无效"},
      {{{"files", {f}}, {"size", "0x100"}}, "输出尺寸必须在 1 到 8192 之间"},
      {{{"files", {f}}, {"size", "8193x100"}}, "输出尺寸必须在 1 到 8192 之间"},
  };
  for (const Case& c : cases) {
    auto [code, text] = refusal(c.body);
    EXPECT_EQ(code, app::ErrorCode::kInvalidInput) << c.body.dump();
    EXPECT_EQ(text, c.text) << c.body.dump();
  }
  // Trimmed and lower-cased sizes are accepted.
  json r = bc::batch_cutout({{"files", {f}}, {"size", " 8192X1 "}});
  EXPECT_EQ(r["width"], 8192);
  EXPECT_EQ(r["height"], 1);
}

TEST_F(BatchTest, ModelMissingOrUnreadableIsAFailure) {
  const std::string f = photo("a.png", 20, 10);
  auto [code, text] = refusal({{"files", {f}}});
  EXPECT_EQ(code, app::ErrorCode::kInternal);
  EXPECT_EQ(text, "抠图模型尚未安装，请先安装 BiRefNet 模型");

  write_file(bc::model_dir() / bc::MODEL_FILENAME, "garbage");
  std::tie(code, text) = refusal({{"files", {f}}});
  EXPECT_EQ(code, app::ErrorCode::kInternal);
  const std::string prefix =
      "当前 ONNX Runtime 无法读取 BiRefNet 模型，请安装支持该模型格式的新版运行时： ";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_GT(text.size(), prefix.size());
}

TEST_F(BatchTest, MixedSuccessAndFailureKeepsGoing) {
  install_model(standard_model());
  const std::string a = photo("shoe.jpg", 40, 30);
  const std::string c = photo("bag.png", 16, 64);
  const std::string missing = (root() / "gone.jpg").string();
  json r = bc::batch_cutout({{"workflow", "batch-cutout"}, {"files", {" " + a + " ", missing, c}}});
  const fs::path out = data_dir() / "cutout-results";
  EXPECT_EQ(r["status"], "completed_with_errors");
  EXPECT_EQ(r["workflow"], "batch-cutout");
  EXPECT_EQ(r["count"], 2);
  EXPECT_EQ(r["paths"],
            json({(out / "001_shoe_cutout.png").string(), (out / "003_bag_cutout.png").string()}));
  EXPECT_EQ(r["width"], 40);
  EXPECT_EQ(r["height"], 30);
  EXPECT_EQ(r["image_sizes"][1],
            json({{"path", (out / "003_bag_cutout.png").string()}, {"width", 16}, {"height", 64}}));
  EXPECT_EQ(r["errors"], json({"gone.jpg: 找不到图片文件：" + missing}));
  Image written = app::image::read_image(out / "003_bag_cutout.png");
  EXPECT_EQ(written.channels, 4);
  EXPECT_EQ(written.width, 16);

  // A second run overwrites the files of the same names.
  json again = bc::batch_cutout({{"files", {a}}});
  EXPECT_EQ(again["status"], "completed");
  EXPECT_EQ(again["errors"], json::array());
}

TEST_F(BatchTest, NothingWrittenFailsWithEveryLine) {
  install_model(standard_model());
  write_file(root() / "broken.png", "xx");
  auto [code, text] =
      refusal({{"files", {(root() / "x.jpg").string(), (root() / "broken.png").string()}}});
  EXPECT_EQ(code, app::ErrorCode::kInternal);
  EXPECT_EQ(text, "批量抠图失败：x.jpg: 找不到图片文件：" + (root() / "x.jpg").string() +
                      "；broken.png: 无法识别的图片格式");
}

TEST_F(BatchTest, BackgroundsAndSizes) {
  install_model(standard_model());
  const std::string a = photo("wide.png", 60, 20);
  const std::string b = photo("tall.png", 10, 40);
  struct Case {
    std::string background, size;
    int channels;
    int w0, h0, w1, h1;
  } cases[] = {
      {"transparent", "original", 4, 60, 20, 10, 40}, {" WHITE ", "original", 3, 60, 20, 10, 40},
      {"custom", "original", 3, 60, 20, 10, 40},      {"white", "80x80", 3, 80, 80, 80, 80},
      {"transparent", "80x80", 4, 80, 80, 80, 80},    {"", "", 4, 60, 20, 10, 40},
  };
  for (const Case& c : cases) {
    json r = bc::batch_cutout({{"files", {a, b}}, {"background", c.background}, {"size", c.size}});
    SCOPED_TRACE(c.background + " " + c.size);
    ASSERT_EQ(r["count"], 2);
    EXPECT_EQ(r["image_sizes"][0]["width"], c.w0);
    EXPECT_EQ(r["image_sizes"][0]["height"], c.h0);
    EXPECT_EQ(r["image_sizes"][1]["width"], c.w1);
    EXPECT_EQ(r["image_sizes"][1]["height"], c.h1);
    Image second = app::image::read_image(r["paths"][1].get<std::string>());
    EXPECT_EQ(second.channels, c.channels);
    if (c.size == "80x80") {
      // 10x40 fits as 20x80 at x 30..49: the margin is white or fully transparent.
      if (c.channels == 4) {
        EXPECT_EQ(second.at(5, 40, 3), 0);
        EXPECT_GT(second.at(40, 40, 3), 0);
      } else {
        EXPECT_EQ(second.at(5, 40, 0), 255);
        EXPECT_EQ(second.at(5, 40, 1), 255);
      }
    }
  }
}

}  // namespace
}  // namespace cutout_test
