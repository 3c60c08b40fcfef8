// Free style text of a detail page turned into a style card: items "label：value" for
// the eight fixed aspects (style, palette, material, lighting, composition, typeface,
// graphics, mood), joined with "；". Pure text functions; no state.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::pages {

struct StyleField {
  const char* label;
  std::vector<const char*> aliases;
};

// The eight aspects in their listing order, each with the names that map to it.
const std::vector<StyleField>& style_prompt_fields();

// The normalised style text: labels in order of first appearance, values of one label
// joined with "，". Text no aspect can be read from becomes "风格：" and the whole
// (collapsed, at most 160 characters) text; blank text gives an empty result.
std::string normalize_style_prompt(std::string_view text);

struct StyleTerm {
  std::string label;
  std::string value;
};

// The normalised text split into its label and value pairs.
std::vector<StyleTerm> style_prompt_terms(std::string_view text);
// The pairs of a text that is already normalised (normalize_style_prompt's result), split
// as it stands: normalising it again would read its own "风格：" as part of a value.
std::vector<StyleTerm> split_style_terms(std::string_view normalized);

}  // namespace app::pages
