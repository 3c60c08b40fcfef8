#include <gtest/gtest.h>

#include "app/font_match/font_match.h"

namespace app::font_match {
namespace {

TEST(WeightRank, StyleWordsRankByTheLongestWordFound) {
  const std::pair<const char*, int> cases[] = {
      {"", 400},           {"Regular", 400},        {"SemiBold Italic", 600}, {"W6", 400},
      {"UltraBlack", 900}, {"ExtraLight", 200},     {"Ultra Light", 150},     {"Bold", 700},
      {"Heavy", 900},      {"Medium Oblique", 500}, {"Extra-Bold", 800},      {"Thin", 100}};
  for (auto [style, rank] : cases) EXPECT_EQ(weight_rank(style), rank) << style;
}

TEST(CjkAlias, FirstKeyContainedInTheFamilyWins) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hiragino Sans GB W3", "冬青黑体"},
      {"FZLanTingHei-B", "兰亭黑"},  // Lantinghei comes before FZLanTingHei
      {"Arial", ""},
      {"Noto Sans CJK SC", "思源黑体"},
      {"samsung sharp sans", "三星锐黑"},
      {"JINGDONGLangZhengTi2", "京东朗正体 2.0"},
      {"PingFangSC-Semibold", "苹方"}};
  for (auto [family, alias] : cases) EXPECT_EQ(cjk_alias(family), alias) << family;
}

}  // namespace
}  // namespace app::font_match
