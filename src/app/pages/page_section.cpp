#include "app/pages/page_section.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>

#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/pages/detail/json_files.h"
#include "app/pages/detail/u32_text.h"
#include "app/size_rules/size_rules.h"

namespace app::pages {
namespace {

using nlohmann::json;
using namespace detail;

const char* const kTitleTypes[] = {"other-title", "shelf-title", "marketing-title"};
const char* const kLockedTypes[] = {"banner", "marketing", "other-title", "shelf-title",
                                    "marketing-title"};

struct MarketingLayout {
  int gift_count;
  const char* id;
  const char* name;
  const char* text;
};

const MarketingLayout kMarketingLayouts[] = {
    {1, "center", "居中大图", "单个赠品位居中放置，四周留出充足呼吸空间"},
    {2, "side-by-side", "左右并排", "两个赠品位左右并排，等宽等高"},
    {2, "stacked", "上下排列", "两个赠品位上下排列，等宽等高"},
    {3, "golden", "主图 + 两副图",
     "主赠品位在左侧占约 60% 宽度，右侧上下两个副赠品位，按黄金分割比例排列"},
    {4, "grid-2x2", "2×2 网格", "四个赠品位按 2 行 2 列网格排列，间距均匀"},
    {5, "top2-bottom3", "上 2 下 3", "五个赠品位按上方两个、下方三个排列，间距均匀"},
    {6, "grid-3x2", "3×2 网格", "六个赠品位按 3 列 2 行网格排列，间距均匀"},
};

bool one_of(std::string_view value, const auto& list) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

const PageSectionType* find_type(std::string_view type) {
  for (const PageSectionType& t : page_section_catalog())
    if (type == t.type) return &t;
  return nullptr;
}

long long round_even(double v) { return static_cast<long long>(std::nearbyint(v)); }

std::string no_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// The skill guidance topics, matched in lower case anywhere in a line.
bool mentions_guidance_topic(std::u32string_view line) {
  static const std::vector<std::u32string> words = [] {
    std::vector<std::u32string> w;
    for (const char* s : {"品牌",   "brand", "配色",   "color", "colour",     "色彩",      "视觉",
                          "visual", "设计",  "design", "字体",  "typography", "排版",      "layout",
                          "logo",   "标识",  "风格",   "style", "规范",       "guideline", "vi"})
      w.push_back(u32(s));
    return w;
  }();
  std::u32string lower(line);
  for (char32_t& c : lower)
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  return std::any_of(words.begin(), words.end(),
                     [&](const std::u32string& w) { return contains(lower, w); });
}

// The text of a Markdown heading ("# " to "###### "), or nothing.
std::optional<std::u32string> heading_text(std::u32string_view line) {
  size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == U'#') ++hashes;
  if (hashes < 1 || hashes > 6 || hashes >= line.size() || line[hashes] != U' ')
    return std::nullopt;
  return std::u32string(line.substr(hashes + 1));
}

}  // namespace

const std::vector<PageSectionType>& page_section_catalog() {
  static const std::vector<PageSectionType> catalog = {
      {"banner", "Banner", "活动开场", "16:9", nullptr},
      {"marketing-title", "营销专区标题栏", "活动开场", "16:9", nullptr},
      {"campaign-benefits", "活动利益点速览", "活动开场", "16:9",
       "这是电商活动利益点速览区，只生成纯 UI 信息组件。使用 3–6 "
       "个等重的图标、标签、徽章或信息卡，形成清晰的横向或网格节奏。为利益点标题、价格、门槛和说明"
       "保留空白排版区，不要生成文字、数字或具体商品。"},
      {"marketing", "营销专区", "促销转化", "4:3", nullptr},
      {"coupon", "领券中心", "促销转化", "16:9",
       "这是电商领券中心，只生成 3–6 张纯 UI "
       "优惠券组件。表现票券卡、齿孔、金额区、门槛区、领取按钮底衬、标签和轻量光效；所有金额、门槛"
       "、日期和按钮文案位置必须留空。不要生成文字、数字、人物、商品或复杂场景。"},
      {"offer-mechanics", "优惠机制", "促销转化", "4:3",
       "这是电商优惠机制说明区，只生成纯 UI "
       "机制图。使用阶梯卡片、流程箭头、层级容器、礼盒图标、标签和连接线表达递进关系，为规则标题和"
       "说明文字保留大面积空白。不要生成具体商品、人物、场景、文字或数字。"},
      {"countdown", "限时氛围区", "促销转化", "16:9",
       "这是限时促销氛围区，只生成倒计时面板、时间格底衬、入口按钮底衬、速度线、光效和装饰边框。时"
       "间格和活动说明区域必须留空，不要生成任何数字、文字、人物或商品。"},
      {"bundle", "组合套装", "促销转化", "4:3",
       "这是组合套装展示区，只生成多个等重的商品占位、组合容器、连接线、编号徽章和底衬。商品占位必"
       "须为空，用于后续放置真实商品图片；不要生成具体商品、产品包装、人物、文字或价格。"},
      {"ranking", "热销榜单", "促销转化", "4:3",
       "这是热销榜单区，只生成纯 UI "
       "榜单组件。使用榜单条目卡、名次徽章、热度标签、推荐角标、商品占位和分隔线形成清晰排序；所有"
       "名次数字、商品名称和热度数据必须留空。不要生成具体商品、人物、文字或数字。"},
      {"shelf-title", "货架标题栏", "商品展示", "16:9", nullptr},
      {"shelf", "货架", "商品展示", "1:1", nullptr},
      {"new-arrivals", "新品推荐", "商品展示", "4:3",
       "这是新品推荐区，只生成新品卡片、展示台、上新标签、聚光灯、商品占位和信息留白。商品占位必须"
       "为空，用于后续放置真实商品图片；不要生成具体商品、人物、文字、数字或品牌标识。"},
      {"product-matrix", "产品矩阵", "商品展示", "4:3",
       "这是产品矩阵区，只生成整齐的商品网格、分类容器、系列标签、展示台和空白商品占位。保持行列对"
       "齐和统一间距，不要生成具体商品、人物、文字、数字或价格。"},
      {"selling-points", "核心卖点", "商品展示", "4:3",
       "这是商品核心卖点区，只生成 3–6 "
       "个卖点图标卡、局部特写占位、描边、标签和留白文案区。图标采用抽象符号或材质局部，不要生成具"
       "体商品全貌、人物、文字、数字或品牌标识。"},
      {"feature-focus", "单品功能展示", "商品展示", "4:3",
       "这是单品功能展示区，只生成局部放大框、结构拆解示意、功能图标、连接线、焦点光效和留白说明区"
       "。产品只允许以抽象轮廓或空白占位出现，不要生成具体商品、人物、文字或数字。"},
      {"brand-story", "品牌故事", "内容种草", "4:3",
       "这是品牌故事区，生成编辑式叙事版式，可使用时间线、章节容器、抽象风景、工艺纹理、档案卡片和"
       "大面积留白。除非本区块 Brief "
       "明确要求人物，否则不要出现人物、模特或人脸；不要生成具体商品、文字、数字、Logo 或水印。"},
      {"technology", "科技/工艺", "内容种草", "4:3",
       "这是科技或工艺解析区，只生成结构图、剖面示意、显微纹理、实验器皿、流程箭头、数据面板和局部"
       "放大框。产品以抽象轮廓或空白占位呈现，不要生成人物、具体商品、文字、数字或真实品牌标识。"},
      {"ingredient-material", "成分/材质", "内容种草", "4:3",
       "这是成分或材质展示区，只生成成分图标卡、材质微距、原料抽象形态、来源地图感图形、特性标签和"
       "留白说明区。不要生成人物、具体商品、实物食品、文字、数字或品牌标识。"},
      {"scenario", "使用场景", "内容种草", "4:3",
       "这是商品使用场景区，生成与 Brief "
       "匹配的简洁生活场景框架、环境氛围、动作示意和产品占位。除非本区块 Brief "
       "明确要求人物，否则不要出现人物、模特或人脸；产品使用空白占位，不要生成文字、数字、Logo "
       "或水印。"},
      {"comparison", "效果对比", "内容种草", "4:3",
       "这是效果对比区，只生成左右或上下分栏、对比框、分隔线、箭头、标签底衬、局部放大框和空白内容"
       "区。对比结果保持中性，不要生成人物、具体商品、夸张效果、文字或数字。"},
      {"social-proof", "口碑评价", "内容种草", "4:3",
       "这是口碑评价区，只生成评价卡片、星级图形、头像占位、奖项徽章、引用符号和内容留白。头像必须"
       "为空，不要生成真实人物、人脸、具体商品、文字、数字或品牌标识。"},
      {"specs", "参数规格", "信息说明", "4:3",
       "这是参数规格区，只生成规格表格、参数网格、尺寸标注线、图例、分隔线和空白信息单元。所有参数"
       "值和说明文字必须留空，不要生成人物、具体商品、文字或数字。"},
      {"size-guide", "尺码/选购指南", "信息说明", "4:3",
       "这是尺码或选购指南区，只生成尺码表格、选择流程卡、测量示意、抽象服装或产品轮廓、箭头和空白"
       "数据区。不要生成人物、模特、人脸、具体商品、文字或数字。"},
      {"service", "服务保障", "信息说明", "16:9",
       "这是服务保障区，只生成 3–6 "
       "个服务图标、盾牌、物流、退换、保修、客服等抽象符号、徽章和留白说明区。不要生成人物、具体商"
       "品、文字、数字或真实品牌标识。"},
      {"faq", "常见问题", "信息说明", "4:3",
       "这是常见问题区，只生成问答折叠卡、问题编号占位、展开图标、分隔线和大面积文字留白。不要生成"
       "人物、具体商品、文字、数字或品牌标识。"},
      {"purchase-guide", "购买指南", "信息说明", "4:3",
       "这是购买指南区，只生成步骤流程卡、选择建议分栏、适配标签、行动按钮底衬、箭头和留白说明区。"
       "不要生成人物、具体商品、文字、数字或品牌标识。"},
      {"membership", "会员入会", "收尾转化", "16:9",
       "这是会员入会区，只生成会员卡、权益图标、积分图形、等级徽章、按钮底衬和光效。会员名称、权益"
       "文字、数字和二维码位置必须留空，不要生成人物、具体商品、文字或数字。"},
      {"store-footer", "品牌尾栏", "收尾转化", "16:9",
       "这是页面品牌尾栏，只生成收束式背景、装饰纹样、品牌 Logo "
       "留白、分隔线、按钮底衬和结束光效。构图简洁稳定，不要生成人物、具体商品、文字、数字、Logo "
       "或水印。"},
      {"other-title", "其他标题", "自定义", "16:9", nullptr},
      {"other", "其他专区", "自定义", "4:3",
       "这是通用电商内容区。根据 Brief 生成与整页一致的模块化 UI "
       "容器、卡片、图标、底衬、装饰和内容留白，优先保持信息层级清晰。除非 Brief "
       "明确要求，不要出现人物、具体商品、复杂场景、文字、数字、Logo 或水印。"},
      {"custom", "自定义区块", "自定义", "4:3",
       "这是完全由 Brief "
       "驱动的自定义电商区块。优先生成清晰的模块化容器、视觉层级、装饰元素和内容留白；没有明确要求"
       "时不要出现人物、具体商品、复杂场景、文字、数字、Logo 或水印。"},
  };
  return catalog;
}

std::string page_section_label(std::string_view section_type) {
  const PageSectionType* t = find_type(section_type);
  return t ? t->label : "区块";
}

std::string page_section_ratio(std::string_view aspect_ratio, std::string_view section_type) {
  const std::string ratio = trim(aspect_ratio);
  const PageSectionType* t = find_type(section_type);
  const std::string fallback = t ? t->default_ratio : "4:3";
  if (ratio.empty() || ratio == "custom" || ratio == "default") return fallback;
  for (const size_rules::SizePreset& p : size_rules::OUTPAINT_SIZE_PRESETS)
    if (ratio == p.ratio) return ratio;
  return fallback;
}

std::string page_section_generation_size(int page_width, std::string_view aspect_ratio,
                                         std::string_view section_type,
                                         std::string_view resolution) {
  std::string row = trim(resolution);
  for (char& c : row) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (row != "1K" && row != "2K" && row != "4K") {
    const int width = page_width > 0 ? page_width : DEFAULT_PAGE_WIDTH;
    row = width <= 1024 ? "1K" : width <= 2048 ? "2K" : "4K";
  }
  const auto size =
      size_rules::outpaint_preset(row, page_section_ratio(aspect_ratio, section_type));
  // Every ratio page_section_ratio answers is a preset key.
  return size_rules::size_text(size->first, size->second);
}

int normalize_page_width(const json& value, int fallback) {
  const std::optional<double> d = json_number(value);
  if (!d) return fallback;
  return static_cast<int>(std::clamp<long long>(round_even(*d), 512, 3840));
}

std::string marketing_layout_description(int gift_count, std::string_view layout_id,
                                         const json& rects, int page_width, int target_height) {
  std::vector<const json*> boxes;
  if (rects.is_array())
    for (const json& r : rects)
      if (r.is_object()) boxes.push_back(&r);
  if (!boxes.empty()) {
    std::vector<std::string> parts;
    for (size_t i = 0; i < boxes.size(); ++i) {
      const json& r = *boxes[i];
      auto x = number_member(r, "x"), y = number_member(r, "y");
      auto w = number_member(r, "width"), h = number_member(r, "height");
      if (!x || !y || !w || !h) continue;
      const std::string index = std::to_string(i + 1);
      if (page_width > 0 && target_height > 0) {
        parts.push_back("第" + index + "个约在左" + no_decimals(*x / page_width * 100) + "%、上" +
                        no_decimals(*y / target_height * 100) + "%，宽" +
                        no_decimals(*w / page_width * 100) + "%、高" +
                        no_decimals(*h / target_height * 100) + "%");
      } else {
        parts.push_back("第" + index + "个位置 x=" + std::to_string(round_even(*x)) +
                        ",y=" + std::to_string(round_even(*y)) + ",宽" +
                        std::to_string(round_even(*w)) + ",高" + std::to_string(round_even(*h)));
      }
    }
    if (parts.empty())
      return "按参考图中矩形框的位置和数量排列 " + std::to_string(boxes.size()) +
             " 个赠品位，保持与参考图一致的间距和大小关系";
    std::string joined;
    for (const std::string& p : parts) joined += (joined.empty() ? "" : "；") + p;
    return "按参考图矩形框的位置排列 " + std::to_string(parts.size()) +
           " 个赠品位，保持与参考图一致的间距和大小关系：" + joined;
  }
  const int count = std::clamp(gift_count, 1, 6);
  const MarketingLayout* first = nullptr;
  for (const MarketingLayout& l : kMarketingLayouts) {
    if (l.gift_count != count) continue;
    if (!first) first = &l;
    if (layout_id == l.id) return l.text;
  }
  return first->text;
}

std::string extract_section_title_from_brief(std::string_view brief_utf8) {
  const std::u32string brief = trim_u32(u32(brief_utf8));
  static const std::u32string keys[] = {U"标题", U"主标题", U"文案"};
  static const std::u32string verbs[] = {U"请", U"要", U"改成",   U"改为", U"换成",
                                         U"为", U"是", U"文案是", U"：",   U":"};
  std::optional<size_t> title_start;
  for (size_t p = 0; p < brief.size() && !title_start; ++p) {
    for (const std::u32string& k : keys) {
      if (!starts_with(brief, p, k)) continue;
      const size_t after_key = p + k.size();
      for (const std::u32string& v : verbs) {
        if (!starts_with(brief, after_key, v)) continue;
        size_t q = after_key + v.size();
        while (q < brief.size() && is_space(brief[q])) ++q;
        if (q < brief.size() && (brief[q] == U'“' || brief[q] == U'"' || brief[q] == U'\'')) ++q;
        title_start = q;
        break;
      }
      if (title_start) break;
    }
  }
  if (!title_start) return {};
  size_t end = brief.find_first_of(U"。；;\n\r", *title_start);
  std::u32string title = trim_u32(std::u32string_view(brief).substr(
      *title_start, end == std::u32string::npos ? std::u32string::npos : end - *title_start));
  static const std::u32string cues[] = {U"人物", U"主体", U"模特", U"画面", U"背景", U"场景",
                                        U"产品", U"商品", U"风格", U"构图", U"留白", U"左侧",
                                        U"右侧", U"上方", U"下方", U"中间", U"中心", U"添加",
                                        U"增加", U"突出", U"保留", U"参考"};
  size_t cut = title.size();
  for (const std::u32string& cue : cues) {
    for (size_t at = title.find(cue); at != std::u32string::npos && at < cut;
         at = title.find(cue, at + 1)) {
      const char32_t before = at > 0 ? title[at - 1] : 0;
      const bool alnum_before = (before >= U'a' && before <= U'z') ||
                                (before >= U'A' && before <= U'Z') ||
                                (before >= U'0' && before <= U'9');
      if (!alnum_before) {
        cut = at;
        break;
      }
    }
  }
  title = strip(trim_u32(title.substr(0, cut)), U"“”‘’\"'");
  if (title.size() > 80) title.resize(80);
  return utf8(title);
}

std::string extract_page_skill_guidance(std::string_view skill_text, size_t limit) {
  const std::u32string text = trim_u32(u32(skill_text));
  if (text.empty()) return {};
  std::vector<std::u32string> selected;
  std::set<std::u32string> seen;
  auto select = [&](const std::u32string& line) {
    if (seen.insert(line).second) selected.push_back(line);
  };
  bool in_relevant = false;
  size_t b = 0;
  while (b <= text.size()) {
    size_t e = text.find(U'\n', b);
    if (e == std::u32string::npos) e = text.size();
    const std::u32string line = trim_u32(std::u32string_view(text).substr(b, e - b));
    b = e + 1;
    if (auto heading = heading_text(line)) {
      in_relevant = mentions_guidance_topic(*heading);
      if (in_relevant) select(line);
      continue;
    }
    if (line.empty()) continue;
    if (in_relevant || mentions_guidance_topic(line)) select(line);
  }
  std::u32string guidance;
  for (const std::u32string& line : selected) guidance += (guidance.empty() ? U"" : U"\n") + line;
  if (guidance.empty()) guidance = text;
  if (guidance.size() > limit) {
    guidance.resize(limit);
    const size_t last = guidance.find_last_of(U"\n。；");
    if (last != std::u32string::npos && static_cast<double>(last) > limit * 0.7)
      guidance.resize(last + 1);
    guidance = trim_u32(guidance);
  }
  return utf8(guidance);
}

PageExpansion _expand_page_section(const json& body) {
  auto section_it = body.find("section");
  if (section_it == body.end() || !section_it->is_object())
    throw AppError(ErrorCode::kInvalidInput, "区块参数无效");
  const json& section = *section_it;
  const std::string type = text_field(section, "type");
  std::string name = text_field(section, "name");
  if (type == "custom") {
    if (name.empty()) throw AppError(ErrorCode::kInvalidInput, "自定义区块请先填写区块名称");
  } else if (!find_type(type)) {
    throw AppError(ErrorCode::kInvalidInput, "不支持的页面区块类型");
  }
  if (one_of(type, kLockedTypes)) name.clear();

  std::string resolution = text_field(body, "resolution");
  if (resolution.empty()) resolution = "2K";
  const int page_width = normalize_page_width(section.value("pageWidth", json()));
  int gift_count = 3;
  if (auto g = number_member(section, "giftCount"))
    gift_count = static_cast<int>(std::clamp<double>(std::trunc(*g), 1, 6));
  std::string aspect_ratio = text_field(section, "aspectRatio");
  if (aspect_ratio.empty() || aspect_ratio == "custom") aspect_ratio = "default";

  const std::string size = page_section_generation_size(page_width, aspect_ratio, type, resolution);
  const size_t x = size.find('x');
  const int gen_w = std::stoi(size.substr(0, x)), gen_h = std::stoi(size.substr(x + 1));
  const int target_height = static_cast<int>(round_even(double(page_width) * gen_h / gen_w));

  std::string layout;
  if (type == "marketing")
    layout = marketing_layout_description(gift_count, text_field(section, "layoutId"),
                                          section.value("layoutRects", json()), page_width,
                                          target_height);

  std::string title_mode = text_field(section, "titleContentMode");
  if (title_mode.empty()) title_mode = "blank";
  const std::string brief = text_field(section, "contentBrief");
  const std::string required_title = extract_section_title_from_brief(brief);
  const bool allow_text = (one_of(type, kTitleTypes) && title_mode == "text") ||
                          (type == "banner" && (title_mode == "text" || !required_title.empty()));

  const bool transparent = flag_member(body, "transparent_background");
  std::string output_format = "png";
  if (!transparent) {
    std::string asked = to_lower_ascii(text_field(body, "output_format"));
    if (asked == "jpg") asked = "jpeg";
    if (asked == "png" || asked == "jpeg" || asked == "webp") output_format = asked;
  }

  SectionPromptInput in;
  in.section_type = type;
  in.page_width = page_width;
  in.target_height = target_height;
  in.style_prompt = text_field(body, "stylePrompt");
  in.section_prompt = text_field(section, "prompt");
  in.layout_prompt = layout;
  in.gift_count = gift_count;
  in.anchor_is_banner = flag_member(body, "anchorIsBanner");
  in.brief = brief;
  in.section_name = name;
  in.allow_section_text = allow_text;
  in.transparent_output = transparent;
  in.required_title = required_title;
  in.skill_prompt = text_field(body, "skillPrompt");

  // Blank references are dropped; anything that is not a list goes on for the pipeline
  // to refuse.
  json references = body.value("references", json::array());
  bool has_reference = false;
  if (references.is_array()) {
    json kept = json::array();
    for (const json& r : references) {
      if (r.is_string() && trim(r.get<std::string>()).empty()) continue;
      kept.push_back(r.is_string() ? json(trim(r.get<std::string>())) : r);
    }
    references = std::move(kept);
    has_reference = !references.empty();
  }

  std::string quality = text_field(body, "quality");
  if (quality.empty()) quality = "high";
  json out = {{"workflow", has_reference ? "multi-reference" : "gpt-image"},
              {"prompt", build_page_section_prompt(in)},
              {"size", size},
              {"quality", quality},
              {"count", 1},
              {"references", references},
              {"output_format", output_format},
              {"background", transparent ? "transparent" : "opaque"},
              {"transparent_background", transparent}};
  const std::string model = text_field(body, "model");
  if (transparent) {
    out["model"] = "gpt-image-2";
  } else if (!model.empty()) {
    out["model"] = model;
  }

  json page = {{"sectionType", type},
               {"sectionName", name},
               {"pageWidth", page_width},
               {"autoHeight", target_height},
               {"aspectRatio", aspect_ratio},
               {"generationSize", size},
               {"resolution", resolution},
               {"titleMode", "generated"},
               {"titleContentMode", title_mode},
               {"requiredTitle", required_title},
               {"transparentBackground", transparent},
               {"outputFormat", output_format}};
  return {std::move(out), std::move(page)};
}

}  // namespace app::pages
