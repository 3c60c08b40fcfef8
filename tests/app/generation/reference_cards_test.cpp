#include "app/generation/reference_cards.h"

#include <gtest/gtest.h>

#include "app/common/error.h"
#include "support/error_text.h"

namespace app::generation {
namespace {

std::vector<ReferenceCard> cards(int n) {
  std::vector<ReferenceCard> out;
  for (int i = 0; i < n; ++i)
    out.push_back(card_from_path("/tmp/ref" + std::to_string(i) + ".png"));
  return out;
}

using testsupport::invalid_input_text;

const std::string kBindingHead = "\n\n当前参考图编号绑定（按素材区从左到右/从上到下的顺序）：";

TEST(ReferenceMentions, Bindings) {
  struct Case {
    const char* prompt;
    int cards;
    std::string expected;
  };
  const Case cases[] = {
      {"  把 @图2 的颜色用到 @图1 上 ", 1,
       "把 @图2 的颜色用到 @图1 上" + kBindingHead + "@图1 = 第 1 张参考素材。"},
      {"  把 @图2 的颜色用到 @图1 上 ", 0, "把 @图2 的颜色用到 @图1 上"},
      {"@图6 不存在", 5, "@图6 不存在"},
      {"@图12 和 @图3 @图3", 5,
       "@图12 和 @图3 @图3" + kBindingHead + "@图1 = 第 1 张参考素材；@图3 = 第 3 张参考素材。"},
      {"没有提到编号", 3, "没有提到编号"},
      {"@图 1 不算", 3, "@图 1 不算"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_reference_mentions(c.prompt, cards(c.cards)), c.expected) << c.prompt;
  }
}

TEST(ReferencePrompt, LinesPerCard) {
  std::vector<ReferenceCard> list(2);
  list[0].path = "/Users/a/图片/产品.png";
  list[0].role = "product";
  list[0].instruction = "  保留瓶身  ";
  list[1].path = "plain.jpg";
  list[1].role = "unknown-role";
  list[1].layer_name = "背景层";
  EXPECT_EQ(
      build_reference_prompt(" 海报 @图2 ", list),
      "海报 @图2" + kBindingHead +
          "@图2 = 第 2 张参考素材。\n"
          "\n"
          "请按下面的参考素材编号理解各图片用途，不要把不同参考图混为一张图。总提示词中可使用 "
          "@图1、@图2、@图3、@图4、@图5 指定对应素材；未出现在素材区的编号无效：\n"
          "图1（参考素材 1）：产品.png；用途：产品；具体要求：保留瓶身\n"
          "图2（参考素材 2）：背景层；用途：自动判断；具体要求：请结合总提示词合理参考\n"
          "请以总提示词为最终目标，协调各参考素材的内容、构图、比例和光影。除非明确要求，"
          "不要复制参考图中的文字或水印。");
  EXPECT_EQ(build_reference_prompt(" 只有文字 ", {}), "只有文字");
}

TEST(ReferenceCards, Validation) {
  EXPECT_EQ(invalid_input_text([] { validate_reference_cards(cards(6)); }), "最多 5 张参考图");
  EXPECT_EQ(invalid_input_text([] {
              auto list = cards(2);
              list[1].path = "  ";
              build_reference_prompt("x", list);
            }),
            "参考卡中存在空图片");
  EXPECT_NO_THROW(validate_reference_cards(cards(5)));
}

TEST(ReferenceCards, PerImageBudget) {
  EXPECT_EQ(per_image_reference_budget(1), 900000);
  EXPECT_EQ(per_image_reference_budget(2), 450000);
  EXPECT_EQ(per_image_reference_budget(5), 180000);
  EXPECT_EQ(per_image_reference_budget(12), 80000);
}

TEST(Workflows, KnownIdsAndRoles) {
  EXPECT_TRUE(is_supported_workflow("multi-reference"));
  EXPECT_TRUE(is_supported_workflow("spreadsheet-batch"));
  EXPECT_FALSE(is_supported_workflow("page-section"));
  EXPECT_EQ(reference_role_label("text"), "文字/装饰");
  EXPECT_EQ(reference_role_label("nope"), "自动判断");
}

}  // namespace
}  // namespace app::generation
