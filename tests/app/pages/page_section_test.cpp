#include "app/pages/page_section.h"

#include <gtest/gtest.h>

#include "support/error_text.h"

namespace app::pages {
namespace {

using nlohmann::json;

std::string invalid_text(const json& body) {
  return testsupport::invalid_input_text([&] { _expand_page_section(body); });
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t b = 0;
  while (true) {
    size_t e = text.find('\n', b);
    out.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) return out;
    b = e + 1;
  }
}

bool has_line(const std::string& prompt, const std::string& line) {
  for (const std::string& l : lines_of(prompt))
    if (l == line) return true;
  return false;
}

constexpr const char* kPeopleByBrief =
    "人物只允许在本区块内容 Brief "
    "明确写明人物、模特、人脸或人物场景时出现；没有明确要求时默认不要出现人物、模特、人脸、人体或角"
    "色。即使 Brief 要求人物，也不要照搬参考图中的人物。";
constexpr const char* kNoPeople =
    "默认不要出现人物、模特、人脸、人体或角色，也不要因为参考图或风格卡自行添加人物。";
constexpr const char* kNoText =
    "不要生成任何文字、数字、字母、logo "
    "或水印；不要生成具体商品；需要留出干净的、可后期放置商品和文字的区域。";

// Every catalog type on a 750-pixel page at "2K" with its default ratio, asking for a
// title in text mode: the fixed size, the page height, which people rule applies and
// whether the section may carry text.
TEST(PageSection, EveryTypeExpandsToItsPresetSizeAndRules) {
  struct Row {
    const char* type;
    const char* size;
    int height;
    const char* people;  // null: the marketing rule
    bool text;
  };
  const char* r169 = "2560x1440";
  const char* r43 = "2560x1920";
  const Row rows[] = {
      {"banner", r169, 422, kPeopleByBrief, true},
      {"marketing-title", r169, 422, kNoPeople, true},
      {"campaign-benefits", r169, 422, kNoPeople, false},
      {"marketing", r43, 562, nullptr, false},
      {"coupon", r169, 422, kNoPeople, false},
      {"offer-mechanics", r43, 562, kNoPeople, false},
      {"countdown", r169, 422, kNoPeople, false},
      {"bundle", r43, 562, kNoPeople, false},
      {"ranking", r43, 562, kNoPeople, false},
      {"shelf-title", r169, 422, kNoPeople, true},
      {"shelf", "2048x2048", 750, kNoPeople, false},
      {"new-arrivals", r43, 562, kNoPeople, false},
      {"product-matrix", r43, 562, kNoPeople, false},
      {"selling-points", r43, 562, kNoPeople, false},
      {"feature-focus", r43, 562, kNoPeople, false},
      {"brand-story", r43, 562, kPeopleByBrief, false},
      {"technology", r43, 562, kNoPeople, false},
      {"ingredient-material", r43, 562, kNoPeople, false},
      {"scenario", r43, 562, kPeopleByBrief, false},
      {"comparison", r43, 562, kNoPeople, false},
      {"social-proof", r43, 562, kNoPeople, false},
      {"specs", r43, 562, kNoPeople, false},
      {"size-guide", r43, 562, kNoPeople, false},
      {"service", r169, 422, kNoPeople, false},
      {"faq", r43, 562, kNoPeople, false},
      {"purchase-guide", r43, 562, kNoPeople, false},
      {"membership", r169, 422, kNoPeople, false},
      {"store-footer", r169, 422, kNoPeople, false},
      {"other-title", r169, 422, kNoPeople, true},
      {"other", r43, 562, kPeopleByBrief, false},
      {"custom", r43, 562, kPeopleByBrief, false},
  };
  ASSERT_EQ(std::size(rows), page_section_catalog().size());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    json section = {{"type", row.type},
                    {"name", "我的区块"},
                    {"pageWidth", 750},
                    {"titleContentMode", "text"},
                    {"aspectRatio", "custom"}};
    PageExpansion x = _expand_page_section({{"section", section}});
    EXPECT_EQ(x.body["size"], row.size);
    EXPECT_EQ(x.page["generationSize"], row.size);
    EXPECT_EQ(x.page["autoHeight"], row.height);
    EXPECT_EQ(x.page["aspectRatio"], "default");
    const std::string prompt = x.body["prompt"];
    const std::vector<std::string> lines = lines_of(prompt);
    const bool locked = std::string(row.type) == "banner" || std::string(row.type) == "marketing" ||
                        std::string(row.type).ends_with("-title");
    EXPECT_EQ(x.page["sectionName"], locked ? "" : "我的区块");
    const std::string label = locked ? page_section_label(row.type) : "我的区块";
    EXPECT_EQ(lines[0], "这是一张电商营销长页中的「" + label + "」区块，画面宽度 750 像素，高度 " +
                            std::to_string(row.height) + " 像素。");
    EXPECT_EQ(lines[4].rfind("区块结构框架：", 0), 0u);
    if (row.people) {
      EXPECT_TRUE(has_line(prompt, row.people));
    } else {
      EXPECT_EQ(lines[15].rfind("营销专区不是完整场景海报或主视觉；这 3 个坑位", 0), 0u)
          << lines[15];
    }
    EXPECT_EQ(has_line(prompt, kNoText), !row.text);
    EXPECT_EQ(has_line(prompt, "头像必须为空，不要生成真实人物或人脸。"),
              std::string(row.type) == "social-proof");
    EXPECT_EQ(has_line(prompt, "商品展示位必须为空，不要画具体商品。"),
              std::string(row.type) == "shelf");
  }
}

TEST(PageSection, CouponPromptAndBodyByteForByte) {
  json body = {{"section",
                {{"type", "coupon"},
                 {"pageWidth", 750},
                 {"contentBrief", " 满减券三张 "},
                 {"prompt", "金色"}}},
               {"stylePrompt", "配色：红金"},
               {"references", json::array({" ", "/tmp/ref.png"})},
               {"output_format", "JPG"},
               {"model", "gpt-image-2.5-pelix"}};
  PageExpansion x = _expand_page_section(body);
  const std::string expected =
      "这是一张电商营销长页中的「领券中心」区块，画面宽度 750 像素，高度 422 像素。\n"
      "【1. Skill 品牌 / 配色 / 视觉规范】\n"
      "未指定 Skill；不得自行编造品牌名称、Logo、品牌字体或固定品牌色。\n"
      "【2. 区块结构框架】\n"
      "区块结构框架：这是电商领券中心，只生成 3–6 张纯 UI "
      "优惠券组件。表现票券卡、齿孔、金额区、门槛区、领取按钮底衬、标签和轻量光效；所有金额、门槛、"
      "日期和按钮文案位置必须留空。不要生成文字、数字、人物、商品或复杂场景。\n"
      "【3. 全局风格卡片 / 参考图规则】\n"
      "全局风格卡片：整体风格为配色：红金。\n"
      "如果提供风格参考图，只参考配色、材质、光影、描边、圆角、装饰元素和组件视觉风格；禁止照抄其中"
      "的人物、主体、产品、背景、场景、故事画面、整体构图、文字、Logo "
      "或水印。\n"
      "【4. 本区块内容 Brief】\n"
      "本区块内容 Brief（只用于确定画面语境、留白和视觉重心，仍不得输出文字）：满减券三张。\n"
      "【5. 排版与额外要求】\n"
      "排版要求：沿用本区块默认排版，保持信息层级清晰和版式呼吸感。\n"
      "额外要求：金色。\n"
      "【6. 输出约束】\n"
      "本区块不能扩展成完整活动海报，也不能改变区块的实际用途。\n"
      "默认不要出现人物、模特、人脸、人体或角色，也不要因为参考图或风格卡自行添加人物。\n"
      "不要生成任何文字、数字、字母、logo "
      "或水印；不要生成具体商品；需要留出干净的、可后期放置商品和文字的区域。";
  EXPECT_EQ(x.body["prompt"], expected);
  EXPECT_EQ(x.body, json({{"workflow", "multi-reference"},
                          {"prompt", expected},
                          {"size", "2560x1440"},
                          {"quality", "high"},
                          {"count", 1},
                          {"references", {"/tmp/ref.png"}},
                          {"output_format", "jpeg"},
                          {"background", "opaque"},
                          {"transparent_background", false},
                          {"model", "gpt-image-2.5-pelix"}}));
  EXPECT_EQ(x.page, json({{"sectionType", "coupon"},
                          {"sectionName", ""},
                          {"pageWidth", 750},
                          {"autoHeight", 422},
                          {"aspectRatio", "default"},
                          {"generationSize", "2560x1440"},
                          {"resolution", "2K"},
                          {"titleMode", "generated"},
                          {"titleContentMode", "blank"},
                          {"requiredTitle", ""},
                          {"transparentBackground", false},
                          {"outputFormat", "jpeg"}}));
}

TEST(PageSection, SizesWidthsAndRatios) {
  EXPECT_EQ(page_section_generation_size(750, "default", "coupon", "2K"), "2560x1440");
  PageExpansion k1 = _expand_page_section(
      {{"section", {{"type", "coupon"}, {"pageWidth", 790}}}, {"resolution", "1K"}});
  EXPECT_EQ(k1.body["size"], "1920x1088");
  EXPECT_EQ(k1.page["autoHeight"], 448);
  // Without a known resolution the page width picks the row.
  EXPECT_EQ(page_section_generation_size(1024, "1:1", "shelf", "8K"), "1024x1024");
  EXPECT_EQ(page_section_generation_size(3000, "1:1", "shelf", ""), "2880x2880");
  EXPECT_EQ(page_section_generation_size(2048, "9:16", "shelf", "4k"), "2160x3840");

  EXPECT_EQ(normalize_page_width(100), 512);
  EXPECT_EQ(normalize_page_width(5000), 3840);
  EXPECT_EQ(normalize_page_width("wide"), 2048);
  EXPECT_EQ(normalize_page_width(json()), 2048);
  EXPECT_EQ(normalize_page_width(" 1000.5 "), 1000);  // halves to even
  EXPECT_EQ(normalize_page_width(true), 2048);

  EXPECT_EQ(page_section_ratio("21:9", "specs"), "4:3");
  EXPECT_EQ(page_section_ratio(" 3:2 ", "specs"), "3:2");
  EXPECT_EQ(page_section_ratio("default", "banner"), "16:9");
  EXPECT_EQ(page_section_ratio("", "nope"), "4:3");
  EXPECT_EQ(page_section_label("nope"), "区块");
}

TEST(PageSection, TitlesFromBriefs) {
  const std::pair<const char*, const char*> cases[] = {
      {"主标题改为夏日清凉季 背景用海边", "夏日清凉季"},
      {"标题改成背景音乐节", ""},
      {"画面以蓝色为主", ""},
      {"标题：“双11狂欢”。副标题随意", "双11狂欢"},
      {"文案是 'New 产品' ；其余留白", "New"},
      // A cue word right after a Latin letter or digit is part of the title.
      {"标题为A产品日", "A产品日"},
      {"标题栏为红色，标题为夏日", "夏日"},
  };
  for (const auto& [brief, title] : cases)
    EXPECT_EQ(extract_section_title_from_brief(brief), title) << brief;
  std::string long_brief = "标题是";
  for (int i = 0; i < 100; ++i) long_brief += "好";
  EXPECT_EQ(extract_section_title_from_brief(long_brief).size(), 80u * 3);
}

TEST(PageSection, TitleDecisions) {
  json banner = {
      {"section", {{"type", "banner"}, {"contentBrief", "主标题改为夏日清凉季 背景用海边"}}}};
  PageExpansion b = _expand_page_section(banner);
  const std::string prompt = b.body["prompt"];
  EXPECT_EQ(b.page["requiredTitle"], "夏日清凉季");
  EXPECT_TRUE(has_line(prompt, "必须准确生成主标题：「夏日清凉季」。"));
  EXPECT_TRUE(has_line(
      prompt,
      "标题文字必须准确显示为「夏日清凉季」，清晰可读；参考图中的原文字必须替换为这个新标题。"));
  EXPECT_TRUE(has_line(prompt, "不要生成额外段落、参考图旧文字、logo 或水印；不要生成具体商品。"));
  EXPECT_TRUE(has_line(
      prompt, "本区块内容 Brief（用于确定标题文字和视觉语境）：主标题改为夏日清凉季 背景用海边。"));

  // A title bar in text mode without a title follows the brief; in blank mode no text.
  json bar = {{"section", {{"type", "shelf-title"}, {"titleContentMode", "text"}}}};
  const std::string bar_prompt = _expand_page_section(bar).body["prompt"];
  EXPECT_TRUE(has_line(bar_prompt, "标题文字必须与 Brief 中的文案一致，清晰可读。"));
  EXPECT_TRUE(has_line(
      bar_prompt, "区块结构框架：这是横向分区标题栏，由背景、边框、装饰和清晰的标题排版区组成。"));
  bar["section"]["titleContentMode"] = "blank";
  bar["section"]["contentBrief"] = "标题为夏日";
  const std::string blank_prompt = _expand_page_section(bar).body["prompt"];
  EXPECT_TRUE(has_line(blank_prompt, kNoText));
  EXPECT_FALSE(
      has_line(blank_prompt,
               "标题文字必须准确显示为「夏日」，清晰可读；参考图中的原文字必须替换为这个新标题。"));
}

TEST(PageSection, TransparentSectionsAlwaysAskForTransparentPng) {
  PageExpansion x = _expand_page_section({{"section", {{"type", "service"}}},
                                          {"transparent_background", true},
                                          {"output_format", "webp"},
                                          {"model", "gemini-nano-banana-2.1"},
                                          {"quality", "medium"}});
  EXPECT_EQ(x.body["model"], "gpt-image-2");
  EXPECT_EQ(x.body["background"], "transparent");
  EXPECT_EQ(x.body["output_format"], "png");
  EXPECT_EQ(x.body["quality"], "medium");
  EXPECT_EQ(x.body["workflow"], "gpt-image");
  EXPECT_EQ(lines_of(x.body["prompt"]).back(),
            "输出透明背景 PNG，不要任何底板、背景色或白边，背景区域必须完全透明。");
  EXPECT_EQ(x.page["outputFormat"], "png");
  EXPECT_EQ(x.page["transparentBackground"], true);
  // Opaque without a model leaves the choice to the pipeline.
  EXPECT_FALSE(_expand_page_section({{"section", {{"type", "service"}}}}).body.contains("model"));
}

TEST(PageSection, MarketingLayouts) {
  json rects = json::array({{{"x", 100}, {"y", 50}, {"width", 300}, {"height", 200}},
                            {{"x", "a"}, {"y", 0}, {"width", 1}, {"height", 1}},
                            "not a box",
                            {{"x", 1024}, {"y", 768}, {"width", 512}, {"height", 384}}});
  EXPECT_EQ(marketing_layout_description(3, "", rects, 2048, 1536),
            "按参考图矩形框的位置排列 2 个赠品位，保持与参考图一致的间距和大小关系："
            "第1个约在左5%、上3%，宽15%、高13%；第3个约在左50%、上50%，宽25%、高25%");
  EXPECT_EQ(marketing_layout_description(3, "", rects, 0, 0),
            "按参考图矩形框的位置排列 2 个赠品位，保持与参考图一致的间距和大小关系："
            "第1个位置 x=100,y=50,宽300,高200；第3个位置 x=1024,y=768,宽512,高384");
  EXPECT_EQ(marketing_layout_description(3, "", json::array({json::object()}), 2048, 1536),
            "按参考图中矩形框的位置和数量排列 1 个赠品位，保持与参考图一致的间距和大小关系");
  EXPECT_EQ(marketing_layout_description(2, "stacked", json(), 2048, 1536),
            "两个赠品位上下排列，等宽等高");
  EXPECT_EQ(marketing_layout_description(9, "nope", json(), 2048, 1536),
            "六个赠品位按 3 列 2 行网格排列，间距均匀");

  PageExpansion x = _expand_page_section(
      {{"section", {{"type", "marketing"}, {"giftCount", 2}, {"layoutId", "stacked"}}}});
  EXPECT_TRUE(has_line(x.body["prompt"], "排版要求：两个赠品位上下排列，等宽等高。"));
  EXPECT_TRUE(has_line(x.body["prompt"],
                       "区块结构框架：这是电商营销长页中的纯 UI 营销组件区块，画面包含 2 "
                       "个营销展示坑位、卡片、底衬、边框、标签和抽象装饰。"));
}

TEST(PageSection, SkillGuidance) {
  const std::string skill =
      "# 关于我们\n公司成立于2010年\n主色为红色 color\n\n## 品牌规范\n"
      "- 标志居中\n- 留白充足\n主色为红色 color\n# 联系\n电话 123\n";
  EXPECT_EQ(extract_page_skill_guidance(skill),
            "主色为红色 color\n## 品牌规范\n- 标志居中\n- 留白充足");
  EXPECT_EQ(extract_page_skill_guidance("只写了电话 123"), "只写了电话 123");
  EXPECT_EQ(extract_page_skill_guidance("  "), "");
  // Cut at the limit, then back to the last sentence end beyond 70 % of it.
  std::string long_text = "品牌" + std::string(80, 'a') + "。" + std::string(30, 'b');
  EXPECT_EQ(extract_page_skill_guidance(long_text, 100), "品牌" + std::string(80, 'a') + "。");
  std::string no_stop = "品牌" + std::string(120, 'a');
  EXPECT_EQ(extract_page_skill_guidance(no_stop, 100).size(), 6u + 98u);
  PageExpansion x = _expand_page_section({{"section", {{"type", "faq"}}}, {"skillPrompt", skill}});
  EXPECT_TRUE(has_line(x.body["prompt"], "## 品牌规范"));
}

TEST(PageSection, Refusals) {
  EXPECT_EQ(invalid_text({{"section", "banner"}}), "区块参数无效");
  EXPECT_EQ(invalid_text(json::object()), "区块参数无效");
  EXPECT_EQ(invalid_text({{"section", {{"type", "custom"}, {"name", "  "}}}}),
            "自定义区块请先填写区块名称");
  EXPECT_EQ(invalid_text({{"section", {{"type", "poster"}}}}), "不支持的页面区块类型");
  EXPECT_EQ(invalid_text({{"section", {{"name", "x"}}}}), "不支持的页面区块类型");
}

}  // namespace
}  // namespace app::pages
