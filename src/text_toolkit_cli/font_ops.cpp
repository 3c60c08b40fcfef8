// Tool operations for the font catalogue and matching: listing the installed faces and
// matching a line of text in an image to a font and size.
#include <algorithm>
#include <iostream>

#include "app/common/text.h"
#include "app/font_match/font_match.h"
#include "app/text_toolkit/char_class.h"
#include "operations.h"

namespace app::text_toolkit::cli {
namespace {

using nlohmann::json;
namespace fm = app::font_match;

// Progress lines of the catalogue go to standard error, keeping stdout one JSON line.
void to_stderr(const std::string& line) { std::cerr << line << "\n"; }

// The input is a family name (or part of one, or its Chinese alias), or "all".
json op_fonts(const Args& a) {
  const std::vector<fm::FaceEntry> faces = fm::list_fonts(a.flag("refresh"), to_stderr);
  const std::string q = to_lower_ascii(a.input());
  const bool cjk_only = a.flag("cjk");
  json list = json::array();
  for (const fm::FaceEntry& f : faces) {
    if (cjk_only && !f.cjk) continue;
    const bool hit = q == "all" || to_lower_ascii(f.family).find(q) != std::string::npos ||
                     to_lower_ascii(f.stem).find(q) != std::string::npos ||
                     (!f.alias.empty() && f.alias.find(a.input()) != std::string::npos);
    if (hit) list.push_back(to_json(f));
  }
  json out = {{"count", list.size()}, {"fonts", list}, {"match", nullptr}};
  if (q != "all") {
    if (std::optional<fm::FaceEntry> best = fm::find_font_by_name(a.input()))
      out["match"] = to_json(*best);
  }
  return out;
}

json candidates_json(const std::vector<fm::MatchCandidate>& cs) {
  json out = json::array();
  for (const fm::MatchCandidate& c : cs) {
    out.push_back({{"path", c.path}, {"name", c.name}, {"mse", c.mse}, {"size", c.size}});
  }
  return out;
}

// Glyph samples of a line: its column runs paired with the text's characters in order.
// Glyphs of several parts (限, 时) split into several runs, so while there are more runs
// than characters the neighbours whose union is narrowest are merged. None when there
// are fewer runs than characters.
std::vector<fm::GlyphSample> pair_glyphs(const GreyPlane& g, const PlacedCoverage& line,
                                         const std::u32string& chars, Polarity polarity) {
  std::vector<std::pair<int, int>> cols = split_glyph_columns(line.alpha, 1, 0.25);
  while (cols.size() > chars.size()) {
    size_t best = 0;
    for (size_t i = 1; i + 1 < cols.size(); ++i) {
      if (cols[i + 1].second - cols[i].first < cols[best + 1].second - cols[best].first) best = i;
    }
    cols[best].second = cols[best + 1].second;
    cols.erase(cols.begin() + long(best) + 1);
  }
  if (cols.size() != chars.size()) return {};
  std::vector<fm::GlyphSample> out;
  for (size_t i = 0; i < cols.size(); ++i) {
    const Rect box = clamp_rect(Rect{line.ox + cols[i].first - 3, line.oy - 3,
                                     line.ox + cols[i].second + 3, line.oy + line.alpha.height + 3},
                                g.width, g.height);
    std::optional<CoverageMap> m = glyph_alpha(g, box, 0.3, polarity);
    if (!m) return {};
    out.push_back({chars[i], std::move(*m)});
  }
  return out;
}

json op_match(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  const std::string text = *a.text("text");
  const Rect r = image_rect(a, g.width, g.height);
  const int top_k = a.integer("top_k");
  std::u32string chars;
  for (char32_t c : utf8_to_u32(text)) {
    if (char_class(c) != "space") chars.push_back(c);
  }
  if (chars.empty()) throw UsageError(a.spelled("text") + " has no characters to match");

  const Polarity polarity =
      a.polarity().value_or(detect_ink_polarity(image::crop(g, r.x0, r.y0, r.x1, r.y1)));
  const PlacedCoverage line = ink_alpha(g, r, 0.1, polarity);
  const std::vector<fm::GlyphSample> samples = pair_glyphs(g, line, chars, polarity);
  if (!samples.empty()) {
    const fm::FontIndex ix = fm::ensure_index(chars, to_stderr);
    return {{"method", "glyphs"},
            {"polarity", polarity_name(polarity)},
            {"candidates",
             candidates_json(fm::match_font(samples, ix.registry, ix.matrices, top_k, to_stderr))}};
  }
  // The glyphs could not be paired with the characters: compare the whole line.
  const std::optional<Rect> ink = ink_bbox(g, r, 0.35, polarity);
  std::optional<CoverageMap> tight = ink ? glyph_alpha(g, r, 0.3, polarity) : std::nullopt;
  const std::vector<fm::RegistryEntry> reg = fm::ensure_registry(to_stderr);
  return {{"method", "string"},
          {"polarity", polarity_name(polarity)},
          {"candidates",
           tight ? candidates_json(fm::match_font_string(text, *tight, reg, top_k, to_stderr))
                 : json::array()}};
}

}  // namespace

void add_font_operations(std::vector<OperationEntry>& out) {
  out.push_back({"fonts",
                 "installed faces whose names contain FAMILY, and the best match",
                 "FAMILY|all",
                 {{"cjk", Kind::kFlag, "0", "CJK-capable faces only"},
                  {"refresh", Kind::kFlag, "0", "rescan the font folders first"}},
                 "{count, fonts: [face], match: face or null}; progress on stderr",
                 op_fonts});
  out.push_back({"match",
                 "font and size of a line of text in an image",
                 "IMAGE",
                 {{"text", Kind::kText, "", "the characters printed in the line", true},
                  rect_param("the line x0,y0,x1,y1 (default: whole image)"),
                  polarity_param(),
                  {"top-k", Kind::kPositiveInt, "5", "candidates reported"}},
                 "{method: glyphs|string, polarity, candidates: [{path, name, mse, size}]}; "
                 "progress on stderr",
                 op_match});
}

}  // namespace app::text_toolkit::cli
