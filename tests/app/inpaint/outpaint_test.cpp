#include <gtest/gtest.h>

#include "app/inpaint/inpaint.h"
#include "fixtures.h"
#include "support/process.h"

namespace app::inpaint {
namespace {

namespace fs = std::filesystem;
constexpr auto invalid_text = testsupport::invalid_input_text;
using inpaint_test::write_image;
using nlohmann::json;

TEST(Outpaint, CanvasAndMaskOfAWideExpansion) {
  testsupport::TempDir tmp;
  // Uniform rim (outside the 24-pixel band sits a white core): the rim colour is exact.
  image::Image src(1000, 1000, 3);
  image::fill_rect(src, 0, 0, 1000, 1000, {10, 20, 30});
  image::fill_rect(src, 100, 100, 900, 900, {255, 255, 255});
  const fs::path source = write_image(fs::path(tmp.path()) / "src.png", src);
  const fs::path out_dir = fs::path(tmp.path()) / "out";

  OutpaintAssets a = build_outpaint_assets(source, 0.5, 0, 0.5, 0, " 16:9 ", "2k", out_dir);
  EXPECT_EQ(a.width, 2560);
  EXPECT_EQ(a.height, 1440);
  EXPECT_EQ(a.canvas_path.parent_path(), out_dir);
  const std::string canvas_name = a.canvas_path.filename().string();
  const std::string stamp = canvas_name.substr(16, 10);
  EXPECT_EQ(canvas_name, "outpaint-canvas-" + stamp + ".png");
  EXPECT_EQ(a.mask_path.filename().string(), "outpaint-mask-" + stamp + ".png");

  const image::Image canvas = image::read_image(a.canvas_path);
  const image::Image mask = image::read_image(a.mask_path);
  ASSERT_EQ(canvas.channels, 3);
  ASSERT_EQ(mask.channels, 4);
  // The source is drawn at 1280 × 1280 from (640, 0): the mask is opaque black exactly
  // there, transparent on the side bands and the 160 bottom rows.
  struct Probe {
    int x, y;
    bool drawn;
  };
  const Probe probes[] = {{639, 0, false},  {640, 0, true},     {1919, 1279, true},
                          {1920, 0, false}, {640, 1280, false}, {1000, 1439, false},
                          {0, 700, false},  {2559, 0, false},   {1280, 640, true}};
  for (const Probe& p : probes) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    EXPECT_EQ(mask.at(p.x, p.y, 3), p.drawn ? 255 : 0);
    EXPECT_EQ(mask.at(p.x, p.y, 0), 0);
    if (!p.drawn) {
      EXPECT_EQ(canvas.at(p.x, p.y, 0), 10);
      EXPECT_EQ(canvas.at(p.x, p.y, 1), 20);
      EXPECT_EQ(canvas.at(p.x, p.y, 2), 30);
    }
  }
  EXPECT_EQ(canvas.at(1280, 640, 0), 255);  // the source's white core, scaled

  // Without a folder the files go beside the source.
  OutpaintAssets beside = build_outpaint_assets(source, 0, 0, 1, 0, "4:3", "1K");
  EXPECT_EQ(beside.canvas_path.parent_path(), source.parent_path());
}

TEST(Outpaint, FractionsAndRefusals) {
  EXPECT_EQ(outpaint_fraction(3), 2.0);
  EXPECT_EQ(outpaint_fraction(0.25), 0.25);
  EXPECT_EQ(outpaint_fraction("abc"), 0.0);
  EXPECT_EQ(outpaint_fraction(-1), 0.0);
  EXPECT_EQ(outpaint_fraction(std::nan("")), 0.0);
  EXPECT_EQ(outpaint_fraction(json()), 0.0);

  testsupport::TempDir tmp;
  const fs::path wide = write_image(fs::path(tmp.path()) / "wide.png", image::Image(192, 108, 3));
  EXPECT_EQ(invalid_text([&] { build_outpaint_assets(wide, 1, 1, 1, 1, "16:9", "2K"); }),
            "当前原图已是 16:9 比例，请切换成其他比例后再扩图");
  EXPECT_EQ(invalid_text([&] { build_outpaint_assets(wide, 0, 0, 1, 0, "21:9", "2K"); }),
            "扩图仅支持固定比例：1:1、4:3、3:4、16:9、9:16、3:2、2:3");
  EXPECT_EQ(invalid_text([&] { build_outpaint_assets(wide, 0, 0, 1, 0, "1:1", "8K"); }),
            "扩图仅支持固定比例：1:1、4:3、3:4、16:9、9:16、3:2、2:3");
  EXPECT_EQ(invalid_text([&] {
              build_outpaint_assets(fs::path(tmp.path()) / "gone.png", 0, 0, 1, 0, "1:1", "2K");
            }),
            "扩图的原图不存在，请重新选择");
  // A refusal writes nothing.
  int files = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) files += e.path() != wide;
  EXPECT_EQ(files, 0);

  // prepare_outpaint reads the body's mapping with its defaults (16:9, 2K).
  const fs::path square = write_image(fs::path(tmp.path()) / "sq.png", image::Image(64, 64, 3));
  OutpaintAssets a = prepare_outpaint({{"left", "abc"}, {"right", 3}}, square);
  EXPECT_EQ(a.width, 2560);
  // Canvas 64 × 3 wide scaled to 2560: the source is drawn 853 pixels wide at x 0.
  const image::Image mask = image::read_image(a.mask_path);
  EXPECT_EQ(mask.at(852, 0, 3), 255);
  EXPECT_EQ(mask.at(853, 0, 3), 0);
}

TEST(Outpaint, RimColourSamplesTheBandAndCopesWithThinSources) {
  image::Image img(64, 64, 3);
  image::fill_rect(img, 0, 0, 64, 64, {200, 100, 0});
  image::fill_rect(img, 24, 24, 40, 40, {0, 0, 255});  // inside the band: never sampled
  EXPECT_EQ(rim_colour(img), (std::vector<uint8_t>{200, 100, 0}));
  // Rows sampled are every 8th: a stripe on row 1 alone shows only through the columns.
  image::Image thin(5, 3, 3);
  image::fill_rect(thin, 0, 0, 5, 3, {9, 9, 9});
  EXPECT_EQ(rim_colour(thin), (std::vector<uint8_t>{9, 9, 9}));
  image::fill_rect(thin, 0, 0, 5, 1, {90, 90, 90});
  // Columns 0 (all 3 rows twice: 6 samples, 2 on row 0) and row 0 (5 columns twice: 10
  // samples, all on row 0): (12 × 90 + 4 × 9) ÷ 16 = 69.75 → 69.
  EXPECT_EQ(rim_colour(thin), (std::vector<uint8_t>{69, 69, 69}));
}

}  // namespace
}  // namespace app::inpaint
