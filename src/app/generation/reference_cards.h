// Workflows, reference roles and reference cards of a generation request, and the
// reference part of the prompt ("@图N" bindings and one line per reference image).
// Pure functions; validation failures throw AppError(kInvalidInput).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app::generation {

// Every workflow id the front end knows.
inline constexpr std::array<const char*, 13> SUPPORTED_WORKFLOW_IDS = {
    "gpt-image",         "multi-reference",  "inpaint",          "outpaint",    "batch-cutout",
    "image-layer-split", "script-editor",    "template",         "detail-page", "artboard-batch",
    "color-background",  "white-background", "spreadsheet-batch"};

bool is_supported_workflow(std::string_view id);

struct ReferenceRole {
  const char* id;
  const char* label;  // written into prompts
};

inline constexpr std::array<ReferenceRole, 8> REFERENCE_ROLES = {{
    {"auto", "自动判断"},
    {"product", "产品"},
    {"background", "背景"},
    {"person", "人物"},
    {"style", "风格"},
    {"composition", "构图"},
    {"text", "文字/装饰"},
    {"other", "其他"},
}};

// The prompt label of a role id; unknown ids read as "auto".
std::string_view reference_role_label(std::string_view role);

inline constexpr int MAX_REFERENCE_COUNT = 5;
inline constexpr int MAX_GENERATION_COUNT = 4;
inline constexpr int REFERENCE_MAX_EDGE = 4096;
inline constexpr int64_t REFERENCE_TOTAL_RAW_BYTES = 16000000;
inline constexpr int64_t REFERENCE_EDIT_TOTAL_BYTES = 900000;

// One reference image of a request.
struct ReferenceCard {
  std::string path;
  std::string role = "auto";
  std::string instruction;
  std::string source = "local";
  std::string layer_name;
  // Bookkeeping of the asset; not read when building a request.
  std::string asset_id;
  std::string mime_type;
  int64_t byte_size = 0;
  std::string sha256;
};

// A card made from a path alone (role "auto", no instruction), as the back end makes them.
ReferenceCard card_from_path(std::string path);

// Byte budget of each encoded reference when a request carries `count` images:
// max(80000, min(16000000, 900000) / count).
int64_t per_image_reference_budget(int count);

// Throws "最多 5 张参考图" for more than 5 cards and "参考卡中存在空图片" for a card
// whose path is blank.
void validate_reference_cards(const std::vector<ReferenceCard>& cards);

// The trimmed prompt, followed (when it mentions "@图1".."@图5" of existing cards) by the
// binding sentence for those numbers in ascending order.
std::string normalize_reference_mentions(std::string_view prompt,
                                         const std::vector<ReferenceCard>& cards);

// The prompt with its mentions handled and, with cards, the numbered reference lines.
// Validates the cards first.
std::string build_reference_prompt(std::string_view prompt,
                                   const std::vector<ReferenceCard>& cards);

}  // namespace app::generation
