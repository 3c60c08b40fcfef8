#include "app/generation/reference_cards.h"

#include <algorithm>
#include <set>

#include "app/common/error.h"
#include "app/common/text.h"

namespace app::generation {

bool is_supported_workflow(std::string_view id) {
  return std::any_of(SUPPORTED_WORKFLOW_IDS.begin(), SUPPORTED_WORKFLOW_IDS.end(),
                     [&](const char* known) { return id == known; });
}

std::string_view reference_role_label(std::string_view role) {
  for (const auto& r : REFERENCE_ROLES) {
    if (role == r.id) return r.label;
  }
  return REFERENCE_ROLES[0].label;
}

ReferenceCard card_from_path(std::string path) {
  ReferenceCard card;
  card.path = std::move(path);
  return card;
}

int64_t per_image_reference_budget(int count) {
  int64_t shared = std::min(REFERENCE_TOTAL_RAW_BYTES, REFERENCE_EDIT_TOTAL_BYTES);
  return std::max<int64_t>(80000, shared / std::max(1, count));
}

void validate_reference_cards(const std::vector<ReferenceCard>& cards) {
  if (cards.size() > static_cast<size_t>(MAX_REFERENCE_COUNT)) {
    throw AppError(ErrorCode::kInvalidInput,
                   "最多 " + std::to_string(MAX_REFERENCE_COUNT) + " 张参考图");
  }
  for (const auto& card : cards) {
    if (trim(card.path).empty()) throw AppError(ErrorCode::kInvalidInput, "参考卡中存在空图片");
  }
}

std::string normalize_reference_mentions(std::string_view prompt,
                                         const std::vector<ReferenceCard>& cards) {
  std::string text = trim(prompt);
  if (cards.empty()) return text;
  static constexpr std::string_view kMention = "@图";
  std::set<int> numbers;
  for (size_t pos = text.find(kMention); pos != std::string::npos;
       pos = text.find(kMention, pos + 1)) {
    size_t digit = pos + kMention.size();
    if (digit < text.size() && text[digit] >= '1' && text[digit] <= '5') {
      int n = text[digit] - '0';
      if (n <= static_cast<int>(cards.size())) numbers.insert(n);
    }
  }
  if (numbers.empty()) return text;
  std::string bindings;
  for (int n : numbers) {
    if (!bindings.empty()) bindings += "；";
    bindings += "@图" + std::to_string(n) + " = 第 " + std::to_string(n) + " 张参考素材";
  }
  return text + "\n\n当前参考图编号绑定（按素材区从左到右/从上到下的顺序）：" + bindings + "。";
}

std::string build_reference_prompt(std::string_view prompt,
                                   const std::vector<ReferenceCard>& cards) {
  validate_reference_cards(cards);
  std::string out = normalize_reference_mentions(prompt, cards);
  if (cards.empty()) return out;
  out +=
      "\n\n请按下面的参考素材编号理解各图片用途，不要把不同参考图混为一张图。总提示词中可使用 "
      "@图1、@图2、@图3、@图4、@图5 指定对应素材；未出现在素材区的编号无效：";
  for (size_t i = 0; i < cards.size(); ++i) {
    const auto& card = cards[i];
    std::string name = card.layer_name;
    if (name.empty()) {
      auto slash = card.path.rfind('/');
      name = slash == std::string::npos ? card.path : card.path.substr(slash + 1);
    }
    std::string detail = trim(card.instruction);
    if (detail.empty()) detail = "请结合总提示词合理参考";
    std::string index = std::to_string(i + 1);
    out += "\n图" + index + "（参考素材 " + index + "）：" + name + "；用途：" +
           std::string(reference_role_label(card.role)) + "；具体要求：" + detail;
  }
  out +=
      "\n请以总提示词为最终目标，协调各参考素材的内容、构图、比例和光影。除非明确要求，不要复制参"
      "考图中的文字或水印。";
  return out;
}

}  // namespace app::generation
