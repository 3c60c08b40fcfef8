#include "app/pages/style_prompt.h"

#include <gtest/gtest.h>

namespace app::pages {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(StylePrompt, NormalisesFreeText) {
  const Case cases[] = {
      {"", ""},
      {"  \n ", ""},
      {"风格：极简清新；配色：奶白与浅蓝；光影：柔和自然光",
       "风格：极简清新；配色：奶白与浅蓝；光影：柔和自然光"},
      // "为" and "是" end a marker and stay with the value.
      {"配色为暖橙色，材质是磨砂玻璃", "配色：为暖橙色；材质：是磨砂玻璃"},
      {"色调 低饱和莫兰迪", "配色：低饱和莫兰迪"},
      {"清新夏日海边感", "风格：清新夏日海边感"},
      {"主色：红色", "风格：主色：红色"},
      {"高级感，金属质感", "风格：高级感，金属质感"},
      {"配色：红；配色：蓝；配色：红", "配色：红，蓝"},
      // Aliases map to their label; the longest alias wins at one place.
      {"配色方案：莫兰迪\n版式构图: 居中对称", "配色：莫兰迪；构图：居中对称"},
      {"整体视觉风格——赛博朋克", "风格：赛博朋克"},
      // "插画风" is no "画风" marker: the one suffix marker left is "光影".
      {"插画风，柔和光影", "风格：插画风，柔和"},
      // A suffix marker after the explicit ones takes the last comma piece.
      {"配色：红色，蓝色材质", "配色：红色，蓝色；材质：蓝色"},
      // White-space runs collapse and end punctuation goes.
      {"光效：  冷调   边缘光。", "光影：冷调 边缘光"},
      {"字体：圆体；；氛围：温暖", "字体：圆体；氛围：温暖"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_style_prompt(c.input), c.expected) << c.input;
}

TEST(StylePrompt, UnlabelledTextIsCutTo160Characters) {
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "主";
  const std::string out = normalize_style_prompt("主色：" + long_text);
  // "风格：" plus 160 characters of three bytes each.
  EXPECT_EQ(out.size(), std::string("风格：").size() + 160 * 3);
  EXPECT_TRUE(out.starts_with("风格：主色："));
}

TEST(StylePrompt, TermsArePairsOfTheNormalisedText) {
  std::vector<StyleTerm> terms = style_prompt_terms("配色为暖橙色，材质是磨砂玻璃");
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].label, "配色");
  EXPECT_EQ(terms[0].value, "为暖橙色");
  EXPECT_EQ(terms[1].label, "材质");
  EXPECT_EQ(terms[1].value, "是磨砂玻璃");
  EXPECT_TRUE(style_prompt_terms("").empty());
}

}  // namespace
}  // namespace app::pages
