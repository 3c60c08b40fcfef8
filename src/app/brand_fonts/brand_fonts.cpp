#include "app/brand_fonts/brand_fonts.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "app/common/text.h"
#include "app/platform/paths.h"
#include "app/text_toolkit/char_class.h"

namespace app::brand_fonts {
namespace {

bool contains_any(const std::string& haystack, const std::vector<std::string>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(), [&](const std::string& k) {
    const std::string n = normalize_keyword(k);
    return !n.empty() && haystack.find(n) != std::string::npos;
  });
}

BrandFace brand_face(const font_match::FaceEntry& f) {
  BrandFace b;
  b.path = f.path;
  b.index = f.index;
  b.weight = f.weight;
  b.style = f.style;
  b.family = f.family.empty() ? platform::path_from_utf8(f.path).stem().string() : f.family;
  b.name = b.family + (b.style.empty() ? "" : " " + b.style);
  return b;
}

}  // namespace

const std::vector<BrandPreset>& presets() {
  static const std::vector<BrandPreset> table = {
      {"samsung",
       "三星 Samsung",
       {{"latin", {"SamsungSharpSans", "Samsung Sharp Sans"}},
        {"cjk", {"FZLanTingHeiS", "方正兰亭黑简"}}},
       {}},
  };
  return table;
}

nlohmann::json to_json(const BrandFace& f) {
  return {{"path", f.path},   {"index", f.index},   {"weight", f.weight},
          {"style", f.style}, {"family", f.family}, {"name", f.name}};
}

std::string normalize_keyword(std::string_view text) {
  std::u32string out;
  for (char32_t c : text_toolkit::utf8_to_u32(text)) {
    if (text_toolkit::is_letter_or_digit(c)) out.push_back(text_toolkit::to_lower(c));
  }
  return text_toolkit::u32_to_utf8(out);
}

BrandFontResolver::BrandFontResolver(FaceSource faces, std::vector<BrandPreset> table)
    : faces_(std::move(faces)), table_(std::move(table)) {
  if (!faces_) faces_ = [] { return font_match::list_fonts(); };
}

BrandFaces BrandFontResolver::resolve(std::string_view preset) {
  const std::string key = to_lower_ascii(trim(preset));
  std::lock_guard<std::mutex> hold(lock_);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;

  BrandFaces result;
  const auto p = std::find_if(table_.begin(), table_.end(),
                              [&](const BrandPreset& b) { return b.name == key; });
  if (p != table_.end()) {
    std::vector<font_match::FaceEntry> faces;
    try {
      faces = faces_();
    } catch (const std::exception&) {
    }
    for (const auto& [group, keywords] : p->groups) {
      std::vector<BrandFace> found;
      std::set<std::pair<std::string, int>> taken;
      for (const font_match::FaceEntry& f : faces) {
        const std::string haystack =
            normalize_keyword(platform::path_from_utf8(f.path).stem().string()) + "|" +

            normalize_keyword(f.family) + "|" + normalize_keyword(f.alias);
        if (!contains_any(haystack, keywords) || contains_any(haystack, p->exclude)) continue;
        if (group == "cjk" && !f.cjk) continue;
        if (!taken.insert({f.path, f.index}).second) continue;
        found.push_back(brand_face(f));
      }
      std::stable_sort(found.begin(), found.end(),
                       [](const BrandFace& a, const BrandFace& b) { return a.weight > b.weight; });
      if (!found.empty()) result[group] = std::move(found);
    }
  }
  cache_[key] = result;
  return result;
}

void self_check() {
  if (presets().empty() || normalize_keyword("Samsung Sharp Sans") != "samsungsharpsans" ||
      normalize_keyword("方正兰亭黑 简") != "方正兰亭黑简") {
    throw std::runtime_error("品牌字体预设异常");
  }
}

BrandFaces resolve(std::string_view preset) {
  static BrandFontResolver process_wide;
  return process_wide.resolve(preset);
}

}  // namespace app::brand_fonts
