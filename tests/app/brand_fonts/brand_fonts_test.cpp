// Brand presets against a font folder whose file and family names do and do not carry
// the presets' keywords (brand fonts are not installable here, so the brand names sit in
// the file names of copies of free fonts, which the matching reads too).
#include "app/brand_fonts/brand_fonts.h"

#include <gtest/gtest.h>

#include "app/font_match/font_env.h"

namespace app::brand_fonts {
namespace {

using font_match::testing::FontEnv;
namespace fm = font_match::testing;

std::vector<std::string> paths_of(const std::vector<BrandFace>& faces) {
  std::vector<std::string> out;
  for (const BrandFace& f : faces) out.push_back(f.path);
  return out;
}

TEST(BrandFonts, KeywordsNormaliseAcrossBlanksCaseAndScripts) {
  EXPECT_EQ(normalize_keyword("Samsung Sharp Sans"), normalize_keyword("SamsungSharpSans"));
  EXPECT_EQ(normalize_keyword("Samsung Sharp Sans"), "samsungsharpsans");
  EXPECT_EQ(normalize_keyword("方正兰亭黑_简 GB-2"), "方正兰亭黑简gb2");
}

TEST(BrandFonts, ResolvesEachGroupToItsInstalledFacesHeaviestFirst) {
  FontEnv env;
  const std::string regular = env.link(fm::kDejaVu, "SamsungSharpSans-Regular.ttf");
  const std::string bold = env.link(fm::kFontRoot + "truetype/dejavu/DejaVuSans-Bold.ttf",
                                    "Samsung Sharp Sans Bold.ttf");
  const std::string cjk = env.link(fm::kZenHei, "FZLanTingHeiS-R-GB.ttc");
  env.link(fm::kLiberationSerif, "FZLanTingHeiS-Latin.ttf");  // no CJK glyphs
  env.link(fm::kNotoSans);                                    // no keyword

  BrandFontResolver resolver;
  const BrandFaces got = resolver.resolve("samsung");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(paths_of(got.at("latin")), (std::vector<std::string>{bold, regular}));
  EXPECT_EQ(got.at("latin")[0],
            (BrandFace{bold, 0, 700, "Bold", "DejaVu Sans", "DejaVu Sans Bold"}));
  EXPECT_EQ(got.at("latin")[1].weight, 400);  // "Book"
  EXPECT_EQ(paths_of(got.at("cjk")), (std::vector<std::string>(3, cjk)));
  EXPECT_EQ(got.at("cjk")[2].index, 2);

  EXPECT_EQ(resolver.resolve("  SamSung "), got);
  EXPECT_TRUE(resolver.resolve("huawei").empty());
}

TEST(BrandFonts, MissingGroupsAreAbsentAndResultsStayCached) {
  FontEnv env;
  env.link(fm::kZenHei, "FZLanTingHeiS-B-GB.ttc");
  BrandFontResolver resolver;
  const BrandFaces first = resolver.resolve();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first.count("cjk"));

  env.link(fm::kDejaVu, "SamsungSharpSans.ttf");
  EXPECT_EQ(resolver.resolve(), first);  // installed after the first resolution
  EXPECT_EQ(BrandFontResolver().resolve().size(), 1u) << "the face list is cached on disk";
}

TEST(BrandFonts, ExclusionsDropFacesAndAFailingFaceListGivesNothing) {
  const std::vector<font_match::FaceEntry> faces = {
      {"/f/Acme-Bold.ttf", 0, "Acme", "Bold", "", "Acme-Bold", 700, false},
      {"/f/Acme-Mono.ttf", 0, "Acme Mono", "Regular", "", "Acme-Mono", 400, false},
      {"/f/AcmeHei.ttc", 1, "Acme Hei", "Light", "", "AcmeHei", 300, true}};
  const std::vector<BrandPreset> table = {
      {"acme", "Acme", {{"latin", {"acme"}}, {"cjk", {"Acme Hei"}}}, {"mono"}}};
  BrandFontResolver resolver([&] { return faces; }, table);
  const BrandFaces got = resolver.resolve("acme");
  EXPECT_EQ(paths_of(got.at("latin")),
            (std::vector<std::string>{"/f/Acme-Bold.ttf", "/f/AcmeHei.ttc"}));
  EXPECT_EQ(paths_of(got.at("cjk")), (std::vector<std::string>{"/f/AcmeHei.ttc"}));

  BrandFontResolver broken(
      []() -> std::vector<font_match::FaceEntry> { throw std::runtime_error("x"); }, table);
  EXPECT_TRUE(broken.resolve("acme").empty());
}

}  // namespace
}  // namespace app::brand_fonts
