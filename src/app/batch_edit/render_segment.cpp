// Drawing a segment's new text in its fonts, at a size fitted to the measured glyphs.
#include <map>
#include <set>

#include "app/batch_edit/detail/internal.h"
#include "app/batch_edit/text_edit.h"
#include "app/platform/paths.h"
#include "app/text_toolkit/char_class.h"
#include "app/text_toolkit/rendering.h"
#include "app/text_toolkit/stats.h"

namespace app::batch_edit {

using namespace text_toolkit;

std::optional<CoverageMap> render_new_text(std::string_view text, const std::string& font_path,
                                           double size, int index) {
  if (font_path.empty()) return std::nullopt;
  try {
    return render_text_alpha(text, font_path, size, 8, index);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double _fit_size_to_segment(const nlohmann::json& seg, std::string_view text, double size) {
  const auto glyphs = seg.find("glyphs");
  if (glyphs == seg.end() || !glyphs->is_array() || glyphs->empty() || size <= 4) return size;
  std::map<std::string, std::vector<float>> heights;
  for (const auto& g : *glyphs) {
    if (!g.is_array() || g.size() != 2 || !g[0].is_string()) continue;
    const auto box = g[1];
    if (!box.is_array() || box.size() != 4 || !box[1].is_number() || !box[3].is_number()) continue;
    heights[char_class(g[0].get<std::string>())].push_back(
        float(round_half_even(box[3].get<double>()) - round_half_even(box[1].get<double>())));
  }
  std::map<std::string, int> counts;
  std::vector<std::string> order;
  const std::u32string chars = utf8_to_u32(text);
  for (char32_t ch : chars) {
    const std::string cls = char_class(ch);
    if (!heights.count(cls)) continue;
    if (!counts[cls]++) order.push_back(cls);
  }
  if (order.empty()) return size;
  std::string win = order.front();
  for (const auto& c : order) {
    if (counts[c] > counts[win]) win = c;
  }
  const double target = median(heights[win]);
  if (target <= 4) return size;
  char32_t probe = 0;
  for (char32_t ch : chars) {
    if (char_class(ch) == win) {
      probe = ch;
      break;
    }
  }
  std::optional<CoverageMap> r;
  try {
    r = render_text_alpha(u32_to_utf8(std::u32string(1, probe)), segment_font(seg, probe), size, 4,
                          segment_index(seg, probe));
  } catch (const std::exception&) {
    return size;
  }
  if (!r || r->height <= 2) return size;
  const double ratio = target / r->height;
  return ratio >= 0.7 && ratio <= 1.4 ? size * ratio : size;
}

std::optional<CoverageMap> render_segment(std::string_view new_text, const nlohmann::json& seg) {
  double size = 20;
  if (auto s = seg.find("size"); s != seg.end() && s->is_number()) size = s->get<double>();
  if (auto m = seg.find("font_manual"); m != seg.end() && !m->is_null() && *m != false) {
    size = _fit_size_to_segment(seg, new_text, size);
  }
  char32_t first = 0;
  for (char32_t ch : utf8_to_u32(new_text)) {
    if (char_class(ch) != "space") {
      first = ch;
      break;
    }
  }
  auto single = [&]() {
    std::string path = string_member(seg, "font_path");
    if (path.empty()) path = segment_font(seg, first);
    return render_new_text(new_text, path, size, segment_index(seg, first));
  };
  std::map<std::string, std::string> paths;
  std::map<std::string, int> indices;
  if (auto fp = seg.find("font_paths"); fp != seg.end() && fp->is_object()) {
    for (auto it = fp->begin(); it != fp->end(); ++it) {
      if (it->is_string() && !it->get<std::string>().empty()) paths[it.key()] = *it;
    }
  }
  if (auto fi = seg.find("font_index"); fi != seg.end() && fi->is_object()) {
    for (auto it = fi->begin(); it != fi->end(); ++it) {
      if (it->is_number_integer()) indices[it.key()] = *it;
    }
  }
  std::set<std::string> distinct;
  for (const auto& [k, v] : paths) distinct.insert(v);
  if (distinct.size() < 2) return single();
  const auto mixed = render_mixed_alpha(new_text, paths, size, {}, 8, indices);
  return mixed ? mixed : single();
}

std::vector<BrandFace> drawing_faces(const nlohmann::json& seg, char32_t ch) {
  std::vector<std::pair<std::string, int>> seeds;
  if (const std::string main = segment_font(seg, ch); !main.empty())
    seeds.emplace_back(main, segment_index(seg, ch));
  const std::string cls = char_class(ch) == "cjk" ? "cjk" : "latin";
  const nlohmann::json* cands = nullptr;
  if (auto by = seg.find("fonts_by_class"); by != seg.end() && by->is_object() && by->contains(cls))
    cands = &(*by)[cls];
  else if (auto f = seg.find("fonts"); f != seg.end())
    cands = &*f;
  if (cands && cands->is_array()) {
    for (const auto& c : *cands) {
      if (seeds.size() >= 3) break;
      const std::string path = string_member(c, "path");
      if (path.empty()) continue;
      if (std::none_of(seeds.begin(), seeds.end(), [&](const auto& s) { return s.first == path; }))
        seeds.emplace_back(path, 0);
    }
  }
  if (seeds.empty()) return {};
  std::vector<font_match::FaceEntry> installed;
  try {
    installed = font_match::list_fonts();
  } catch (const std::exception&) {
  }
  std::vector<BrandFace> out;
  std::set<std::pair<std::string, int>> seen;
  auto add = [&](const std::string& path, int index, int weight, const std::string& style,
                 const std::string& family) {
    if (!seen.insert({path, index}).second) return;
    out.push_back({path, index, weight, style, family, family + " " + style});
  };
  for (const auto& [path, index] : seeds) {
    const auto self = std::find_if(installed.begin(), installed.end(), [&](const auto& e) {
      return e.path == path && e.index == index;
    });
    if (self == installed.end()) {
      add(path, index, 400, "", platform::path_from_utf8(path).stem().string());

      continue;
    }
    add(self->path, self->index, self->weight, self->style, self->family);
    for (const auto& e : installed)
      if (e.family == self->family && e.cjk == self->cjk)
        add(e.path, e.index, e.weight, e.style, e.family);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const BrandFace& a, const BrandFace& b) { return a.weight > b.weight; });
  return out;
}

}  // namespace app::batch_edit
