// Texts that reach the detail-page prompts from outside: style text, briefs, skill
// documents and section bodies. Nothing crashes; every result is valid UTF-8, a
// normalised style text normalises to text again, the title keeps to 80 characters and the
// guidance to its limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/common/error.h"
#include "app/common/text.h"
#include "app/pages/page_section.h"
#include "app/pages/style_prompt.h"

namespace {

size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void check_utf8(const std::string& s) {
  if (!app::is_valid_utf8(s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  namespace pages = app::pages;

  const std::string style = pages::normalize_style_prompt(text);
  check_utf8(style);
  if (!style.empty() && pages::normalize_style_prompt(style).empty()) std::abort();
  for (const pages::StyleTerm& t : pages::style_prompt_terms(text)) {
    if (t.label.empty() || t.value.empty()) std::abort();
  }

  const std::string title = pages::extract_section_title_from_brief(text);
  check_utf8(title);
  if (code_points(title) > 80) std::abort();

  const std::string guidance = pages::extract_page_skill_guidance(text, 200);
  check_utf8(guidance);
  if (code_points(guidance) > 200) std::abort();

  // Invalid UTF-8 never reaches here from the API (the body is parsed JSON).
  if (!app::is_valid_utf8(text)) return 0;
  nlohmann::json body = {{"section",
                          {{"type", size % 2 ? "banner" : "marketing"},
                           {"contentBrief", text},
                           {"layoutId", text},
                           {"layoutRects", nlohmann::json::array({{{"x", text}}})}}},
                         {"skillPrompt", text},
                         {"stylePrompt", text}};
  try {
    check_utf8(pages::_expand_page_section(body).body["prompt"].get<std::string>());
  } catch (const app::AppError&) {
  }
  return 0;
}
