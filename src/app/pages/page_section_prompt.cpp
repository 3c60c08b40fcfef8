// The section prompt in its six numbered parts.
#include <algorithm>
#include <string>
#include <vector>

#include "app/common/text.h"
#include "app/pages/page_section.h"

namespace app::pages {
namespace {

bool is_title_type(std::string_view type) {
  return type == "other-title" || type == "shelf-title" || type == "marketing-title";
}

std::string structure_line(const SectionPromptInput& in, const std::string& gifts) {
  const std::string& type = in.section_type;
  std::string text;
  if (type == "banner") {
    text = "这是页面最上方的活动主视觉开场，构图完整、有冲击力，主视觉集中在画面中部。";
  } else if (type == "marketing") {
    text = "这是电商营销长页中的纯 UI 营销组件区块，画面包含 " + gifts +
           " 个营销展示坑位、卡片、底衬、边框、标签和抽象装饰。";
  } else if (type == "shelf") {
    text = "这是产品货架区，只生成货架背景、陈列结构和商品展示位底衬，";
  } else if (is_title_type(type)) {
    text = in.allow_section_text ? "这是横向分区标题栏，由背景、边框、装饰和清晰的标题排版区组成。"
                                 : "这是横向分区标题栏，由背景、边框、装饰和中间标题排版区组成。";
  } else {
    const char* structure = nullptr;
    for (const PageSectionType& t : page_section_catalog())
      if (type == t.type) structure = t.structure;
    text = structure ? structure : "这是电商营销长页中的模块化内容区块。";
  }
  return "区块结构框架：" + text;
}

std::string people_line(std::string_view type, const std::string& gifts) {
  if (type == "marketing")
    return "营销专区不是完整场景海报或主视觉；这 " + gifts +
           " 个坑位必须是空白展示区域，用于后续放置赠品或商品图片；不要画出任何赠品实物、商品实物或"
           "产品包装。"
           "不要出现人物、模特、人脸、人体、角色、动物、产品、商品、食物、风景、建筑、房间、生活场"
           "景或任何复杂场景。"
           "不要复刻参考图中的人物、主体、产品、背景、场景、故事画面或整体构图；参考图只能用于提取"
           "组件风格，背景只能是简洁纯色、纹理或抽象底板。";
  if (type == "other" || type == "banner" || type == "custom" || type == "scenario" ||
      type == "brand-story")
    return "人物只允许在本区块内容 Brief "
           "明确写明人物、模特、人脸或人物场景时出现；没有明确要求时默认不要出现人物、模特、人脸、"
           "人体或角色。即使 "
           "Brief 要求人物，也不要照搬参考图中的人物。";
  return "默认不要出现人物、模特、人脸、人体或角色，也不要因为参考图或风格卡自行添加人物。";
}

}  // namespace

std::string build_page_section_prompt(const SectionPromptInput& in) {
  const std::string label =
      trim(in.section_name).empty() ? page_section_label(in.section_type) : trim(in.section_name);
  const std::string gifts = std::to_string(std::max(0, in.gift_count));
  const std::string style = trim(in.style_prompt), brief = trim(in.brief);
  const std::string layout = trim(in.layout_prompt), extra = trim(in.section_prompt);
  const std::string guidance = extract_page_skill_guidance(in.skill_prompt);

  std::vector<std::string> lines;
  lines.push_back("这是一张电商营销长页中的「" + label + "」区块，画面宽度 " +
                  std::to_string(in.page_width) + " 像素，高度 " +
                  std::to_string(in.target_height) + " 像素。");
  lines.push_back("【1. Skill 品牌 / 配色 / 视觉规范】");
  lines.push_back(guidance.empty()
                      ? "未指定 Skill；不得自行编造品牌名称、Logo、品牌字体或固定品牌色。"
                      : guidance);
  lines.push_back("【2. 区块结构框架】");
  lines.push_back(structure_line(in, gifts));
  lines.push_back("【3. 全局风格卡片 / 参考图规则】");
  lines.push_back(style.empty() ? "全局风格卡片为空时，只保持区块结构，不自行编造固定品牌视觉。"
                                : "全局风格卡片：整体风格为" + style + "。");
  lines.push_back(
      in.anchor_is_banner
          ? "如果提供 Banner "
            "参考图，请参考其配色、光影、质感和标题版式，但不得照抄其中的文字，也不得把 Banner "
            "的整体构图复制到本区块。"
          : "如果提供风格参考图，只参考配色、材质、光影、描边、圆角、装饰元素和组件视觉风格；"
            "禁止照抄其中的人物、主体、产品、背景、场景、故事画面、整体构图、文字、Logo 或水印。");
  lines.push_back("【4. 本区块内容 Brief】");
  if (brief.empty()) {
    lines.push_back(
        "本区块内容 Brief 为空时，只保持结构框架和全局风格，不要自行补写营销文案或故事内容。");
  } else if (in.allow_section_text) {
    lines.push_back("本区块内容 Brief（用于确定标题文字和视觉语境）：" + brief + "。");
  } else {
    lines.push_back("本区块内容 Brief（只用于确定画面语境、留白和视觉重心，仍不得输出文字）：" +
                    brief + "。");
  }
  lines.push_back("【5. 排版与额外要求】");
  lines.push_back(layout.empty() ? "排版要求：沿用本区块默认排版，保持信息层级清晰和版式呼吸感。"
                                 : "排版要求：" + layout + "。");
  lines.push_back(extra.empty() ? "额外要求：无。" : "额外要求：" + extra + "。");
  lines.push_back("【6. 输出约束】");
  lines.push_back("本区块不能扩展成完整活动海报，也不能改变区块的实际用途。");
  lines.push_back(people_line(in.section_type, gifts));
  if (in.section_type == "social-proof") lines.push_back("头像必须为空，不要生成真实人物或人脸。");
  if (in.section_type == "shelf") lines.push_back("商品展示位必须为空，不要画具体商品。");
  const std::string title = trim(in.required_title);
  if (in.allow_section_text) {
    if (!title.empty()) {
      if (in.section_type == "banner") lines.push_back("必须准确生成主标题：「" + title + "」。");
      lines.push_back("标题文字必须准确显示为「" + title +
                      "」，清晰可读；参考图中的原文字必须替换为这个新标题。");
    } else {
      lines.push_back("标题文字必须与 Brief 中的文案一致，清晰可读。");
    }
    lines.push_back("不要生成额外段落、参考图旧文字、logo 或水印；不要生成具体商品。");
  } else {
    lines.push_back(
        "不要生成任何文字、数字、字母、logo "
        "或水印；不要生成具体商品；需要留出干净的、可后期放置商品和文字的区域。");
  }
  if (in.transparent_output)
    lines.push_back("输出透明背景 PNG，不要任何底板、背景色或白边，背景区域必须完全透明。");

  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

}  // namespace app::pages
