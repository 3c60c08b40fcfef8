#include "app/text_toolkit/rendering.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "app/common/error.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/char_class.h"
#include "fixtures.h"
#include "support/process.h"

namespace app::text_toolkit {
namespace {

using testing::kCjkBoldFont;
using testing::kCjkFont;
using testing::kLatinBoldFont;
using testing::kLatinFont;

float max_of(const CoverageMap& m) { return *std::max_element(m.data.begin(), m.data.end()); }

TEST(CharClass, ClassesInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "other"},       {" ", "space"},      {"\t", "space"},     {"\u3000", "space"},
      {"中", "cjk"},       {"。", "cjk"},       {"\uFF11", "cjk"},   {"\uFF01", "cjk"},
      {"\u3400", "cjk"},   {"7", "digit"},      {"\u0663", "digit"}, {"%", "punct"},
      {"$", "punct"},      {"+", "punct"},      {"¥", "punct"},      {"a", "latin"},
      {"Z", "latin"},      {"é", "latin"},      {"ж", "latin"},      {"\u0301", "other"},
      {"\u00B2", "other"}, {"\uFF61", "punct"}, {"ab", "latin"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(char_class(std::string_view(text)), want) << text;
}

TEST(LoadFont, OpensFacesByIndexAndFailsLoudly) {
  const FontFace regular = load_font(kCjkFont, 64, 0);
  EXPECT_EQ(regular.pixel_size(), 64);
  EXPECT_TRUE(regular.has_glyph(U'价'));
  EXPECT_GT(regular.advance(U"价格"), 100.0);
  const std::optional<Rect> box = regular.ink_box(U"价");
  ASSERT_TRUE(box);
  EXPECT_GT(box->height(), 40);
  EXPECT_GT(load_font(kCjkFont, 64, 1).advance(U"A"), 0.0);  // second face of the collection
  EXPECT_THROW(load_font("/nonexistent/font.ttf", 20), AppError);
  EXPECT_THROW(load_font(kCjkFont, 20, 500), AppError);
}

TEST(LoadFont, SpecialFilesAreRefusedWithoutBlocking) {
  testsupport::TempDir dir;
  const std::string pipe = dir.path() + "/pipe.ttf", zero = dir.path() + "/zero.ttf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);  // opening it for reading would wait for ever
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::pair<std::string, std::string> cases[] = {
      {pipe, "无法打开字体文件：不是普通文件（命名管道）：" + pipe},
      {zero, "无法打开字体文件：不是普通文件（设备）：" + zero},
      {dir.path(), "无法打开字体文件：不是普通文件（文件夹）：" + dir.path()},
  };
  for (const auto& [path, text] : cases) {
    try {
      load_font(path, 20);
      ADD_FAILURE() << path;
    } catch (const AppError& e) {
      EXPECT_EQ(e.user_text(), text);
    }
  }
}

TEST(RenderTextAlpha, PixelSizeRule) {
  EXPECT_EQ(render_pixel_size(20, 8), 160);
  EXPECT_EQ(render_pixel_size(0.3, 8), 4);
  EXPECT_EQ(render_pixel_size(2.5625, 8), 20);  // 20.5 goes to even
  EXPECT_EQ(render_pixel_size(2.6875, 8), 22);  // 21.5 goes to even
  EXPECT_EQ(render_pixel_size(48, 4), 192);
}

TEST(RenderTextAlpha, BlankTextGivesNothing) {
  EXPECT_FALSE(render_text_alpha("", kLatinFont, 20));
  EXPECT_FALSE(render_text_alpha("   ", kLatinFont, 20));
  EXPECT_FALSE(render_mixed_alpha("  ", {{"latin", kLatinFont}}, 20));
}

TEST(RenderTextAlpha, SizesNoCanvasCanHoldGiveNothing) {
  // A line whose canvas would pass 2^31 pixels, an infinite and a NaN size: no map
  // (and no overflowing canvas sides), for both renderers.
  const std::string long_line(3000, 'a');
  for (double size : {1000.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_FALSE(render_text_alpha(long_line, kLatinFont, size)) << size;
    EXPECT_FALSE(render_mixed_alpha(long_line, {{"latin", kLatinFont}}, size)) << size;
  }
  // Without supersampling the canvas is the map itself: one glyph at 8000 px (a 1 GB
  // canvas) passes the decoder's pixel cap and is refused before anything is drawn.
  const long peak_before = testsupport::proc_status_kib(::getpid(), "VmHWM");
  EXPECT_FALSE(render_text_alpha("a", kLatinFont, 8000, 1));
  EXPECT_FALSE(render_mixed_alpha("a", {{"latin", kLatinFont}}, 8000, {}, 1));
  EXPECT_LT(testsupport::proc_status_kib(::getpid(), "VmHWM") - peak_before, 64 * 1024);
  EXPECT_TRUE(render_text_alpha("a", kLatinFont, 60, 1));
  EXPECT_EQ(render_pixel_size(std::nan(""), 8), std::numeric_limits<int>::max());
  EXPECT_EQ(render_pixel_size(1e300, 8), std::numeric_limits<int>::max());
}

TEST(RenderTextAlpha, MapIsTightAroundTheInkAtTheRequestedSize) {
  // DejaVu's cap height is 0.729 em: a 40 px "H" is about 29 px high.
  const auto h = render_text_alpha("H", kLatinFont, 40);
  ASSERT_TRUE(h);
  EXPECT_NEAR(h->height, 0.729 * 40, 1.5);
  EXPECT_GT(max_of(*h), 0.95f);
  for (int x = 0; x < h->width; ++x) {
    float col = 0.f;
    for (int y = 0; y < h->height; ++y) col = std::max(col, h->at(x, y));
    if (x == 0 || x == h->width - 1) {
      EXPECT_GT(col, 0.f);
    }
  }
  // The floor of 4 pixels keeps tiny sizes renderable.
  const auto tiny = render_text_alpha("H", kLatinFont, 0.3, 8);
  ASSERT_TRUE(tiny);
  EXPECT_GE(tiny->width, 1);
  // Supersampling changes the edges only.
  const auto coarse = render_text_alpha("H", kLatinFont, 40, 1);
  ASSERT_TRUE(coarse);
  EXPECT_NEAR(coarse->height, h->height, 1);
  EXPECT_NEAR(coarse->width, h->width, 2);
}

TEST(RenderMixedAlpha, PicksFontsByClassWithFallbacks) {
  const auto mixed = render_mixed_alpha("价格99", {{"cjk", kCjkFont}, {"latin", kLatinFont}}, 30);
  ASSERT_TRUE(mixed);
  const auto cjk_only = render_mixed_alpha("价格99", {{"cjk", kCjkFont}}, 30);
  ASSERT_TRUE(cjk_only);
  // Noto's digits differ from DejaVu's, so the width changes with the latin font.
  EXPECT_NE(mixed->width, cjk_only->width);
  // A class without a path falls back to "cjk", then "latin": either way every
  // character comes from the one font given.
  const auto via_cjk = render_mixed_alpha("价99", {{"cjk", kCjkFont}}, 30);
  const auto via_latin = render_mixed_alpha("价99", {{"latin", kCjkFont}}, 30);
  const auto both = render_mixed_alpha("价99", {{"cjk", kCjkFont}, {"latin", kCjkFont}}, 30);
  ASSERT_TRUE(via_cjk && via_latin && both);
  EXPECT_EQ(via_latin->data, both->data);
  EXPECT_EQ(via_cjk->data, both->data);
  EXPECT_FALSE(render_mixed_alpha("价99", {}, 30));
  EXPECT_FALSE(render_mixed_alpha("价99", {{"cjk", "/nonexistent.ttf"}}, 30));
  // Face indices per class: the bold face of the collection is another weight.
  const auto bold = render_mixed_alpha("价", {{"cjk", kCjkBoldFont}}, 30);
  const auto reg = render_mixed_alpha("价", {{"cjk", kCjkFont}}, 30);
  ASSERT_TRUE(bold && reg);
  double sb = 0, sr = 0;
  for (float v : bold->data) sb += v;
  for (float v : reg->data) sr += v;
  EXPECT_GT(sb, sr * 1.2);
  // The class function decides: everything "latin" draws the CJK glyph from the latin path.
  const auto forced = render_mixed_alpha("价", {{"cjk", kLatinFont}, {"latin", kCjkFont}}, 30,
                                         [](char32_t) { return "latin"; });
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->width, reg->width);
}

TEST(RenderMixedAlpha, AppliesNoKerningBetweenCharacters) {
  // DejaVu kerns "AV"; the per-character advances of the mixed renderer do not.
  const auto kerned = render_text_alpha("AVAVAV", kLatinFont, 40);
  const auto plain = render_mixed_alpha("AVAVAV", {{"latin", kLatinFont}}, 40);
  ASSERT_TRUE(kerned && plain);
  EXPECT_GT(plain->width, kerned->width + 5);
  EXPECT_EQ(plain->height, kerned->height);
}

TEST(CompositeText, BlendsOnlyTheVisiblePart) {
  const ColorPlane plane(4, 3, 100.f);
  CoverageMap a(3, 3, 0.5f);
  const ColorPlane out = composite_text(plane, a, {200, 0, 100}, -1, -1);
  EXPECT_FLOAT_EQ(out.px(0, 0)[0], 150.f);
  EXPECT_FLOAT_EQ(out.px(0, 0)[1], 50.f);
  EXPECT_FLOAT_EQ(out.px(1, 1)[2], 100.f);
  EXPECT_FLOAT_EQ(out.px(2, 0)[0], 100.f);  // right of the map
  EXPECT_FLOAT_EQ(out.px(0, 2)[0], 100.f);  // below the map
  EXPECT_EQ(composite_text(plane, a, {0, 0, 0}, 10, 10).data, plane.data);
  EXPECT_EQ(composite_text(plane, a, {0, 0, 0}, -3, 0).data, plane.data);
}

TEST(ResizeAlpha, ScalesBothSidesAndIgnoresTinyChanges) {
  CoverageMap m(20, 11, 0.f);
  for (int y = 2; y < 9; ++y) {
    for (int x = 4; x < 16; ++x) m.at(x, y) = 1.f;
  }
  EXPECT_EQ(resize_alpha(m, 1.02).data, m.data);
  const CoverageMap half = resize_alpha(m, 0.5);
  EXPECT_EQ(half.width, 10);
  EXPECT_EQ(half.height, 6);  // 5.5 rounds to even
  const CoverageMap up = resize_alpha(m, 1.5);
  EXPECT_EQ(up.width, 30);
  EXPECT_EQ(up.height, 16);  // 16.5 rounds to even
  EXPECT_NEAR(up.at(15, 8), 1.f, 0.01f);
  EXPECT_TRUE(resize_alpha(CoverageMap(), 2.0).empty());
  EXPECT_EQ(resize_alpha(m, std::nan("")).data, m.data);
  // Outputs past the decoder's pixel cap are refused as an empty map, before allocating.
  EXPECT_TRUE(resize_alpha(m, 1000.0).empty() && resize_alpha(m, 1e308).empty());
  // Coverage goes to 8 bits by dropping the fraction: 0.5 is 127 (not 128), and values
  // outside [0, 1] are clamped first.
  const CoverageMap halfway = resize_alpha(CoverageMap(8, 8, 0.5f), 2.0);
  ASSERT_EQ(halfway.width, 16);
  for (float v : halfway.data) ASSERT_FLOAT_EQ(v, 127.f / 255.f);
  for (float v : resize_alpha(CoverageMap(8, 8, 1.7f), 0.5).data) ASSERT_FLOAT_EQ(v, 1.f);
}

TEST(StrokeWidthRatio, MeasuresThicknessOverHeight) {
  // A vertical bar 4 wide and 40 high inside a margin: area 160, boundary 4 + 4 + 2 * 38.
  Mask bar(12, 50);
  for (int y = 5; y < 45; ++y) {
    for (int x = 4; x < 8; ++x) bar.set(x, y, true);
  }
  EXPECT_NEAR(stroke_width_ratio(bar), (2.0 * 160 / 84) / 40, 1e-12);
  Mask flat(10, 10);
  for (int x = 0; x < 10; ++x) flat.set(x, 4, true);
  EXPECT_EQ(stroke_width_ratio(flat), 0.0);  // one row high
  EXPECT_EQ(stroke_width_ratio(Mask(5, 5)), 0.0);
  // The coverage form measures over the map's height unless told otherwise.
  CoverageMap m(12, 50);
  for (int i = 0; i < 600; ++i) m.data[i] = bar.data[i] ? 0.9f : 0.1f;
  EXPECT_NEAR(stroke_width_ratio(m), (2.0 * 160 / 84) / 50, 1e-12);
  EXPECT_NEAR(stroke_width_ratio(m, 40.0), stroke_width_ratio(bar), 1e-12);
  // A height of 0 is no height: the map's own is used.
  EXPECT_NEAR(stroke_width_ratio(m, 0.0), stroke_width_ratio(m), 1e-12);
}

// A bar `width` columns wide over the whole height of a 40 x 32 map: with edge
// replication only its two side columns are boundary, so 2 * pixels / boundary is the
// width and the ratio over the given height 32 is width / 32.
CoverageMap full_height_bar(int width) {
  CoverageMap m(40, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 18; x < 18 + width; ++x) m.at(x, y) = 1.f;
  }
  return m;
}

int inked_columns(const CoverageMap& m) {
  int n = 0;
  for (int x = 0; x < m.width; ++x) n += m.at(x, 0) > 0.5f ? 1 : 0;
  return n;
}

TEST(ThickenAlpha, GrowthFollowsTheNeededStrokeWidth) {
  const CoverageMap bar = full_height_bar(4);
  ASSERT_DOUBLE_EQ(stroke_width_ratio(bar, 32.0), 4.0 / 32);
  // need = (target - current) * height, in pixels; grow = min(max_grow, max(1,
  // need / 2 rounded halves to even)) on each side.
  struct Case {
    double need;
    int max_grow;
    int grow;
  };
  const Case cases[] = {
      {0.5, 3, 0},                // need <= 0.6: unchanged
      {0.75, 3, 1}, {3.0, 3, 2},  // 1.5 -> 2
      {5.0, 3, 2},                // 2.5 -> 2
      {7.0, 3, 3},                // 3.5 -> 4, capped at max_grow
      {5.0, 1, 1},
  };
  for (const Case& c : cases) {
    const CoverageMap out = thicken_alpha(bar, (4.0 + c.need) / 32, 32.0, c.max_grow);
    EXPECT_EQ(inked_columns(out), 4 + 2 * c.grow) << "need " << c.need;
    if (c.grow == 0) {
      EXPECT_EQ(out.data, bar.data);
    }
  }
  // A height of 0 is no height: over the map's 32 rows the same growth results.
  EXPECT_EQ(inked_columns(thicken_alpha(bar, (4.0 + 5.0) / 32, 0.0)), 8);
  // Any growth past the map's sides fills it with its maximum; a NaN target is none.
  EXPECT_EQ(inked_columns(thicken_alpha(bar, 1e300, 32.0, std::numeric_limits<int>::max())), 40);
  EXPECT_EQ(thicken_alpha(bar, std::nan(""), 32.0).data, bar.data);
}

TEST(ThickenAlpha, GrowsTowardsTargetWithinLimits) {
  const auto glyph = render_text_alpha("l", kLatinFont, 60);
  ASSERT_TRUE(glyph);
  CoverageMap padded(glyph->width + 20, glyph->height + 20);
  for (int y = 0; y < glyph->height; ++y) {
    for (int x = 0; x < glyph->width; ++x) padded.at(x + 10, y + 10) = glyph->at(x, y);
  }
  const double swr = stroke_width_ratio(padded, double(glyph->height));
  ASSERT_GT(swr, 0.0);
  EXPECT_EQ(thicken_alpha(padded, swr, double(glyph->height)).data, padded.data);
  EXPECT_EQ(thicken_alpha(padded, 0.0).data, padded.data);

  const CoverageMap bold = thicken_alpha(padded, swr * 10, double(glyph->height));
  auto ink_cols = [](const CoverageMap& m) {
    int lo = m.width, hi = -1;
    for (int y = 0; y < m.height; ++y) {
      for (int x = 0; x < m.width; ++x) {
        if (m.at(x, y) > 0.5f) lo = std::min(lo, x), hi = std::max(hi, x);
      }
    }
    return hi - lo + 1;
  };
  EXPECT_EQ(ink_cols(bold), ink_cols(padded) + 6);  // 3 pixels per side at most
  for (size_t i = 0; i < bold.data.size(); ++i) ASSERT_GE(bold.data[i], padded.data[i]);
  EXPECT_GT(stroke_width_ratio(bold, double(glyph->height)), swr);
  const CoverageMap one = thicken_alpha(padded, swr * 10, double(glyph->height), 1);
  EXPECT_EQ(ink_cols(one), ink_cols(padded) + 2);
}

TEST(GlyphPremult, CutsAGlyphAndMovesItToAnotherGround) {
  ColorPlane ground = testing::card(40, 30, {200, 180, 160});
  ColorPlane rgb = ground;
  const Rect ink = testing::draw_text(rgb, "A", kLatinBoldFont, 20, {20, 20, 120}, 12, 6);
  const PremultPatch cut = glyph_premult(rgb, ground);
  ASSERT_EQ(cut.patch.width, 40);
  // The core covers the glyph's ink and nothing far from it.
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      if (cut.core.at(x, y)) {
        EXPECT_TRUE(x >= ink.x0 - 1 && x < ink.x1 + 1 && y >= ink.y0 - 1 && y < ink.y1 + 1);
      }
    }
  }
  // Added to its own ground, the patch gives the image back where the mask is full.
  const ColorPlane back = paste_premult(ground, cut.patch, 0, 0);
  for (size_t i = 0; i < back.data.size() / 3; ++i) {
    if (cut.mask.data[i] >= 1.f) {
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(back.data[i * 3 + c], rgb.data[i * 3 + c], 1e-3);
    }
  }
}

TEST(GlyphPremult, GroundOffsetIsRemovedOnlyWithEnoughOutsidePixels) {
  ColorPlane ground(10, 10, 100.f);
  ColorPlane rgb(10, 10, 110.f);  // a constant offset of 10 everywhere
  for (int y = 4; y < 6; ++y) {
    for (int x = 4; x < 6; ++x) {
      for (int c = 0; c < 3; ++c) rgb.px(x, y)[c] = 200.f;
    }
  }
  PremultOptions no_feather;
  no_feather.feather = 0;
  const PremultPatch big = glyph_premult(rgb, ground, no_feather);
  EXPECT_FLOAT_EQ(big.patch.px(4, 4)[0], 90.f);  // offset of 10 taken away
  EXPECT_FLOAT_EQ(big.patch.px(0, 0)[0], 0.f);
  // Grown four times, the mask covers the whole patch and nothing is outside it.
  no_feather.grow = 4;
  const PremultPatch tight = glyph_premult(rgb, ground, no_feather);
  EXPECT_FLOAT_EQ(tight.patch.px(4, 4)[0], 100.f);
  EXPECT_FLOAT_EQ(tight.patch.px(0, 0)[0], 10.f);
  // Growth stops once the mask fills the patch, however many steps are asked for.
  no_feather.grow = std::numeric_limits<int>::max();
  EXPECT_EQ(glyph_premult(rgb, ground, no_feather).mask.data, tight.mask.data);
  // A mask hint replaces the threshold.
  Mask hint(10, 10);
  hint.set(0, 0, true);
  no_feather.grow = 1;
  no_feather.mask_hint = hint;
  const PremultPatch hinted = glyph_premult(rgb, ground, no_feather);
  EXPECT_TRUE(hinted.core.at(0, 0));
  EXPECT_FALSE(hinted.core.at(4, 4));
}

TEST(GlyphPremult, FeatheredMaskIsTheBlurredGrownCoreLiftedBy115) {
  // A 10 x 10 core grown once to 12 x 12 (columns 14..25), blurred with standard
  // deviation 0.9. Across the middle row the blur is one-dimensional:
  // 1.15 * (share of the kernel over mask pixels), clamped to 1.
  ColorPlane ground(40, 40, 50.f);
  ColorPlane rgb = ground;
  testing::fill_rect(rgb, Rect{15, 15, 25, 25}, {250, 250, 250});
  const PremultPatch cut = glyph_premult(rgb, ground);
  EXPECT_EQ(cut.core.count(), 100u);
  const int y = 20;
  EXPECT_NEAR(cut.mask.at(14, y), 0.830f, 0.01f);  // last mask column: 0.72 before lifting
  EXPECT_FLOAT_EQ(cut.mask.at(15, y), 1.f);        // 0.96 lifted past 1
  EXPECT_NEAR(cut.mask.at(13, y), 0.320f, 0.01f);  // just outside the grown mask
  EXPECT_NEAR(cut.mask.at(12, y), 0.045f, 0.01f);
  EXPECT_EQ(cut.mask.at(0, 0), 0.f);
  EXPECT_FLOAT_EQ(cut.patch.px(20, y)[0], 200.f);
  EXPECT_NEAR(cut.patch.px(14, y)[0], 0.f, 1e-6);  // ground pixel: difference 0
}

TEST(PastePremult, ClampsAndCutsToThePlane) {
  const ColorPlane plane(5, 5, 200.f);
  ColorPlane patch(3, 3, 100.f);
  patch.px(2, 2)[1] = -300.f;
  const ColorPlane out = paste_premult(plane, patch, 3, 3);
  EXPECT_FLOAT_EQ(out.px(3, 3)[0], 255.f);
  EXPECT_FLOAT_EQ(out.px(0, 0)[0], 200.f);
  EXPECT_TRUE(std::all_of(out.data.begin(), out.data.end(),
                          [](float v) { return v >= 0.f && v <= 255.f; }));
  EXPECT_EQ(paste_premult(plane, patch, -3, 0).data, plane.data);
}

}  // namespace
}  // namespace app::text_toolkit
