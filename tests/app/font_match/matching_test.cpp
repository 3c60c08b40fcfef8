// Matching text drawn in a known face at a known size back to that face and size.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "app/font_match/font_match.h"
#include "app/text_toolkit/char_class.h"
#include "app/text_toolkit/rendering.h"
#include "font_env.h"

namespace app::font_match {
namespace {

using testing::FontEnv;

// The glyphs as an image holds them: each character drawn at `size` with supersampling
// and cut to its ink.
std::vector<GlyphSample> samples_of(const std::u32string& text, const std::string& font,
                                    double size) {
  std::vector<GlyphSample> out;
  for (char32_t ch : text) {
    std::optional<text_toolkit::CoverageMap> m = text_toolkit::render_text_alpha(
        text_toolkit::u32_to_utf8(std::u32string(1, ch)), font, size);
    if (m) out.push_back({ch, std::move(*m)});
  }
  return out;
}

class FontMatching : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string* f : {&testing::kNotoSans, &testing::kNotoSansBold, &testing::kNotoSerif,
                                 &testing::kZenHei, &testing::kDejaVu}) {
      env_.link(*f);
    }
  }
  std::string linked(const std::string& font) const {
    return (env_.fonts() / std::filesystem::path(font).filename()).string();
  }
  FontEnv env_;
};

TEST_F(FontMatching, GlyphsMatchTheirFaceAndSize) {
  struct Case {
    const std::string* font;
    std::u32string text;
    double size;
  };
  const Case cases[] = {{&testing::kNotoSans, U"限时特惠价", 30},
                        {&testing::kNotoSansBold, U"新品上市", 22},
                        {&testing::kNotoSerif, U"京东豆", 40},
                        {&testing::kZenHei, U"元旦特价", 26}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.font + " at " + std::to_string(c.size));
    const FontIndex ix = ensure_index(c.text);
    ASSERT_EQ(ix.registry.size(), 4u);  // DejaVu draws no CJK
    std::vector<std::string> lines;
    const std::vector<MatchCandidate> got =
        match_font(samples_of(c.text, *c.font, c.size), ix.registry, ix.matrices, 5,
                   [&](const std::string& l) { lines.push_back(l); });
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].path, linked(*c.font));
    // The sample's ink height is a whole number of pixels: the size is known to about one.
    EXPECT_NEAR(got[0].size, c.size, 1.5);
    EXPECT_TRUE(
        std::is_sorted(got.begin(), got.end(), [](auto& a, auto& b) { return a.mse < b.mse; }));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("精匹配字体 1/4：", 0), 0u) << lines[0];
  }
}

TEST_F(FontMatching, CoarseScoresPutTheRightFaceFirst) {
  const std::u32string text = U"特惠价";
  const FontIndex ix = ensure_index(text);
  const auto [order, scores] =
      coarse_scores(samples_of(text, testing::kNotoSerif, 36), ix.registry, ix.matrices);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(ix.registry[size_t(order[0])].path, linked(testing::kNotoSerif));
  // Samples without a matrix do not count.
  const auto none =
      coarse_scores(samples_of(U"库", testing::kNotoSerif, 36), ix.registry, ix.matrices);
  EXPECT_EQ(none.second, std::vector<double>(4, 0.0));
}

TEST_F(FontMatching, WholeLineFallbackFindsTheFace) {
  const std::vector<RegistryEntry> reg = ensure_registry();
  const std::optional<text_toolkit::CoverageMap> line =
      text_toolkit::render_text_alpha("秒杀价 99元", testing::kZenHei, 28);
  ASSERT_TRUE(line);
  const std::vector<MatchCandidate> got = match_font_string("  秒杀价 99元 ", *line, reg, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "wqy-zenhei");
  EXPECT_NEAR(got[0].size, 28, 1.0);
  EXPECT_TRUE(match_font_string("   ", *line, reg).empty());
  EXPECT_TRUE(match_font_string("秒杀", text_toolkit::CoverageMap(), reg).empty());
}

TEST_F(FontMatching, EmptyInputsGiveNoCandidates) {
  const FontIndex ix = ensure_index(U"价");
  EXPECT_TRUE(match_font({}, ix.registry, ix.matrices).empty());
  EXPECT_TRUE(match_font(samples_of(U"价", testing::kZenHei, 20), {}, {}).empty());
  // top_k below 1 still gives the best one.
  EXPECT_EQ(match_font(samples_of(U"价", testing::kZenHei, 20), ix.registry, ix.matrices, 0).size(),
            1u);
}

TEST(CalibrateSize, FindsTheSizeOfAGlyphsInkHeight) {
  const std::optional<text_toolkit::CoverageMap> g =
      text_toolkit::render_text_alpha("国", testing::kNotoSans, 33);
  ASSERT_TRUE(g);
  EXPECT_NEAR(calibrate_size(testing::kNotoSans, U'国', g->height), 33, 1.0);
  // A font that cannot draw anything answers the target itself.
  EXPECT_EQ(calibrate_size("/nonexistent/font.ttf", U'国', 17.5), 17.5);
}

TEST(Fingerprint, KeepsTheAspectRatioInsideTheGrid) {
  EXPECT_FALSE(fingerprint(text_toolkit::CoverageMap()));
  EXPECT_FALSE(fingerprint(text_toolkit::CoverageMap(5, 5, 0.f)));
  // A bar twice as high as wide fills 7 of the 16 columns, centred, over rows 1..14.
  const std::vector<float> fp = *fingerprint(text_toolkit::CoverageMap(10, 20, 0.5f));
  for (int y = 0; y < GRID; ++y) {
    for (int x = 0; x < GRID; ++x) {
      const bool inside = y >= 1 && y < 15 && x >= 4 && x < 11;
      EXPECT_EQ(fp[size_t(y) * GRID + x], inside ? 1.f : 0.f) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace app::font_match
