// Detail-page sections: a page-section request of the front end becomes a plain
// generation body (fixed preset size, section prompt in six parts, title decision) and
// the "page" metadata of its result. Pure functions of their arguments; the expansion
// throws AppError(kInvalidInput) for a section it cannot build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::generation {
struct WorkflowSteps;
}

namespace app::pages {

inline constexpr int DEFAULT_PAGE_WIDTH = 2048;
inline constexpr size_t PAGE_SKILL_GUIDANCE_LIMIT = 8000;

struct PageSectionType {
  const char* type;
  const char* label;
  const char* category;
  const char* default_ratio;
  const char* structure;  // null where the prompt builder writes its own text
};

// The section catalog in its listing order.
const std::vector<PageSectionType>& page_section_catalog();

struct PageExpansion {
  nlohmann::json body;  // a "gpt-image" or "multi-reference" generation body
  nlohmann::json page;  // the result's "page" metadata
};

// Expands a body with workflow "page-section".
PageExpansion _expand_page_section(const nlohmann::json& body);

// Fills in the generation pipeline's page-section step with _expand_page_section.
void register_workflow_steps(generation::WorkflowSteps& steps);

// The preset ratio key of a section: the given one when it is a preset key, else the
// type's default ("4:3" for an unknown type).
std::string page_section_ratio(std::string_view aspect_ratio, std::string_view section_type);
// "WxH" from the preset row of the resolution ("1K", "2K", "4K"; otherwise chosen by the
// page width) and the section's ratio.
std::string page_section_generation_size(int page_width, std::string_view aspect_ratio,
                                         std::string_view section_type,
                                         std::string_view resolution);
// A number (or numeric text) rounded, halves to even, and clamped to 512..3840; anything
// else gives `fallback`.
int normalize_page_width(const nlohmann::json& value, int fallback = DEFAULT_PAGE_WIDTH);
// The catalog label, "区块" for an unknown type.
std::string page_section_label(std::string_view section_type);
// The gift-slot layout text of a marketing section, from reference rectangles (page
// pixels) when there are any, else from the preset layouts of the gift count.
std::string marketing_layout_description(int gift_count, std::string_view layout_id,
                                         const nlohmann::json& rects, int page_width,
                                         int target_height);
// The title a brief asks for ("主标题改为…"), cut before visual cue words; empty if none.
std::string extract_section_title_from_brief(std::string_view brief);
// The brand, colour and visual lines of a skill document (Markdown), at most `limit`
// characters; the whole text when none is recognised.
std::string extract_page_skill_guidance(std::string_view skill_text,
                                        size_t limit = PAGE_SKILL_GUIDANCE_LIMIT);

struct SectionPromptInput {
  std::string section_type;
  int page_width = DEFAULT_PAGE_WIDTH;
  int target_height = 0;
  std::string style_prompt;
  std::string section_prompt;  // extra requirements
  std::string layout_prompt;
  int gift_count = 3;
  bool anchor_is_banner = false;
  std::string brief;
  std::string section_name;  // custom name; empty for the type's label
  bool allow_section_text = false;
  bool transparent_output = false;
  std::string required_title;
  std::string skill_prompt;
};

// The section prompt: its six numbered parts, lines joined with line breaks.
std::string build_page_section_prompt(const SectionPromptInput& input);

}  // namespace app::pages
