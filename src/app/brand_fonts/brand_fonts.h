// Brand font presets: per brand and character group ("latin", "cjk"), the font families
// the brand's images use, resolved against the installed faces at run time so that any
// installed file of the family (.ttf, .otf, .ttc) is found. When nothing is installed
// the caller falls back to automatic matching (font_match).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/font_match/font_match.h"

namespace app::brand_fonts {

struct BrandPreset {
  std::string name;   // lower-case key
  std::string label;  // shown to the user
  // Group → family keywords; a face matches when a keyword is contained in its names.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  std::vector<std::string> exclude;  // keywords that drop a face
};

// The preset table (PRESETS).
const std::vector<BrandPreset>& presets();

// One installed face of a brand.
struct BrandFace {
  std::string path;
  int index = 0;
  int weight = 400;
  std::string style;   // or ""
  std::string family;  // or the file stem
  std::string name;    // family and style joined by a blank
  bool operator==(const BrandFace&) const = default;
};
nlohmann::json to_json(const BrandFace& f);

// Group → installed faces, heaviest first; groups without a face are absent.
using BrandFaces = std::map<std::string, std::vector<BrandFace>>;

// Lower-case letters and digits of any script: "Samsung Sharp Sans" and
// "SamsungSharpSans" become the same text.
std::string normalize_keyword(std::string_view text);

// Resolves presets against a face list and keeps each result for the resolver's life:
// fonts installed later are not seen. Thread-safe.
class BrandFontResolver {
 public:
  using FaceSource = std::function<std::vector<font_match::FaceEntry>()>;
  // `faces` defaults to font_match::list_fonts() (a throwing source counts as no faces),
  // `table` to presets().
  explicit BrandFontResolver(FaceSource faces = {}, std::vector<BrandPreset> table = presets());

  // The preset name is trimmed and lower-cased; an unknown name gives an empty mapping.
  BrandFaces resolve(std::string_view preset = "samsung");

 private:
  FaceSource faces_;
  std::vector<BrandPreset> table_;
  std::mutex lock_;
  std::map<std::string, BrandFaces> cache_;
};

// Start-up check of the preset table and the keyword rule; throws std::runtime_error.
void self_check();

// resolve() of the process-wide resolver over the installed fonts.
BrandFaces resolve(std::string_view preset = "samsung");

}  // namespace app::brand_fonts
