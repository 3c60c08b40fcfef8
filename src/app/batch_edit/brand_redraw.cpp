// Redrawing changed characters in the faces of a brand's font preset: for each kind of
// character the face whose stroke weight matches the printed one, sized to the printed
// ink height, with the width kept in check, prices split into an integer part and a
// smaller decimal part, and a whole line laid out again when a longer number needs room.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "app/batch_edit/detail/internal.h"
#include "app/batch_edit/text_edit.h"
#include "app/text_toolkit/background.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/char_class.h"
#include "app/text_toolkit/rendering.h"
#include "app/text_toolkit/stats.h"

namespace app::batch_edit {

using namespace text_toolkit;

namespace {

std::array<float, 3> ink_of(const Rgb& c) { return {float(c.r), float(c.g), float(c.b)}; }

bool is_blank(char32_t ch) { return glyph_bank::is_space(ch); }

// A glyph of a face at a size: drawn at 4 times the size and box-reduced by 4.
std::optional<CoverageMap> face_glyph(const BrandFace& f, char32_t ch, double size) {
  const int px = std::max(4, int(round_half_even(size) * 4));
  std::optional<CoverageMap> big;
  try {
    big = font_match::render_glyph_alpha(f.path, ch, px, f.index);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!big || big->empty()) return std::nullopt;
  return image::resize(*big, std::max(1, big->width / 4), std::max(1, big->height / 4),
                       image::Filter::kBox);
}

// The size at which the face prints `ch` `target` pixels high.
double size_for_height(const BrandFace& f, char32_t ch, double target) {
  double size;
  try {
    size = font_match::calibrate_size(f.path, ch, target);
  } catch (const std::exception&) {
    size = std::max(4.0, 1.4 * target);
  }
  for (int i = 0; i < 4; ++i) {
    const auto g = face_glyph(f, ch, size);
    if (!g || g->height <= 1 || target <= 1) break;
    if (std::abs(g->height - target) <= 0.05 * target) break;
    size *= target / g->height;
  }
  return size;
}

// Advance and left bearing of each character at a size; none when the face fails.
std::optional<std::vector<std::pair<double, double>>> face_metrics(const BrandFace& f,
                                                                   std::u32string_view chars,
                                                                   double size) {
  try {
    const FontFace face = load_font(f.path, std::max(4, int(round_half_even(size))), f.index);
    std::vector<std::pair<double, double>> out;
    for (char32_t ch : chars) {
      const std::u32string one(1, ch);
      const auto box = face.ink_box(one);
      out.emplace_back(face.advance(one), box ? box->x0 : 0.0);
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Mask ink_mask(const CoverageMap& a, float thr) {
  Mask m(a.width, a.height);
  for (size_t i = 0; i < a.data.size(); ++i) m.data[i] = a.data[i] > thr;
  return m;
}

// Ink pixels that a 3 x 3 erosion removes, outside counted as empty.
long long perimeter(const Mask& m) {
  long long n = 0;
  for (int y = 0; y < m.height; ++y) {
    for (int x = 0; x < m.width; ++x) {
      if (!m.at(x, y)) continue;
      bool edge = false;
      for (int dy = -1; dy <= 1 && !edge; ++dy) {
        for (int dx = -1; dx <= 1 && !edge; ++dx) {
          const int xx = x + dx, yy = y + dy;
          edge = xx < 0 || yy < 0 || xx >= m.width || yy >= m.height || !m.at(xx, yy);
        }
      }
      n += edge;
    }
  }
  return n;
}

// The coverage of one printed glyph: its box padded by 3, with the ink of neighbours
// that reach into the padding cleared (their slivers would read as a thin stroke).
std::optional<CoverageMap> own_alpha(const GreyPlane& grey, const Rect& box,
                                     std::optional<Polarity> polarity) {
  const std::pair<int, int> canvas{grey.width, grey.height};
  PlacedCoverage pa = ink_alpha(grey, _pad_rect(box, 3, canvas), 0.1, polarity);
  if (pa.alpha.empty()) return std::nullopt;
  const Rect own = _pad_rect(box, 1, canvas);
  for (int y = 0; y < pa.alpha.height; ++y)
    for (int x = 0; x < pa.alpha.width; ++x) {
      const int ix = pa.ox + x, iy = pa.oy + y;
      if (ix < own.x0 || ix >= own.x1 || iy < own.y0 || iy >= own.y1) pa.alpha.at(x, y) = 0;
    }
  bool inked = false;
  for (float v : pa.alpha.data) inked = inked || v > 0.3f;
  if (!inked) return std::nullopt;
  return std::move(pa.alpha);
}

std::vector<CoverageMap> glyph_alphas(const GreyPlane& grey, const std::vector<GlyphPair>& glyphs,
                                      std::optional<Polarity> polarity, bool skip_dot) {
  std::vector<CoverageMap> out;
  for (const auto& [ch, box] : glyphs) {
    if (skip_dot && ch == U'.') continue;
    if (auto a = own_alpha(grey, box, polarity)) out.push_back(std::move(*a));
  }
  return out;
}

// Target stroke and tight fill of the printed glyphs ("." skipped).
std::pair<double, double> printed_targets(const GreyPlane& grey,
                                          const std::vector<GlyphPair>& glyphs,
                                          std::optional<Polarity> polarity) {
  long long area = 0, per = 0;
  std::vector<float> fills;
  for (const auto& a : glyph_alphas(grey, glyphs, polarity, true)) {
    const Mask m = ink_mask(a, 0.3f);
    area += (long long)m.count();
    per += perimeter(m);
    const double f = tight_fill(a);
    if (f > 0) fills.push_back(float(f));
  }
  return {per > 0 ? 2.0 * double(area) / double(per) : 0.0, fills.empty() ? 0.0 : median(fills)};
}

// Crops a map to its pixels above 0.05; none when nothing passes.
std::optional<CoverageMap> crop_ink(const CoverageMap& a) {
  int x0 = a.width, y0 = a.height, x1 = -1, y1 = -1;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      if (a.at(x, y) > 0.05f) {
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
    }
  }
  if (x1 < 0) return std::nullopt;
  return image::crop(a, x0, y0, x1 + 1, y1 + 1);
}

// Glyphs bottom-aligned at the given left positions, max-combined and cropped to ink.
std::optional<CoverageMap> lay_out(const std::vector<CoverageMap>& glyphs,
                                   const std::vector<double>& xs) {
  int tall = 0;
  double right = 0, left = 0;
  for (size_t i = 0; i < glyphs.size(); ++i) {
    tall = std::max(tall, glyphs[i].height);
    right = std::max(right, xs[i] + glyphs[i].width);
    left = std::min(left, xs[i]);
  }
  const int shift = int(std::ceil(-left));
  CoverageMap canvas(int(std::ceil(right)) + shift + 2, tall + 2);
  for (size_t i = 0; i < glyphs.size(); ++i) {
    const auto& g = glyphs[i];
    const int ox = int(round_half_even(xs[i])) + shift, oy = tall + 1 - g.height;
    for (int y = 0; y < g.height; ++y) {
      for (int x = 0; x < g.width; ++x) {
        const int cx = ox + x, cy = oy + y;
        if (cx < 0 || cx >= canvas.width || cy < 0 || cy >= canvas.height) continue;
        canvas.at(cx, cy) = std::max(canvas.at(cx, cy), g.at(x, y));
      }
    }
  }
  return crop_ink(canvas);
}

// The text in one face over the old glyphs: sized to their height, spaced like them.
std::optional<CoverageMap> render_face_matched(const BrandFace& face, std::string_view text,
                                               const std::vector<GlyphPair>& glyphs,
                                               double target_stroke, bool match_weight, int limit) {
  const std::u32string chars = glyph_bank::non_space_chars(text);
  if (chars.empty() || glyphs.empty()) return std::nullopt;
  std::vector<float> hs;
  for (const auto& [ch, b] : glyphs)
    if (ch != U'.' && !is_blank(ch)) hs.push_back(float(b.height()));
  if (hs.empty())
    for (const auto& g : glyphs) hs.push_back(float(g.second.height()));
  const double target_h = median(hs);
  int lo = glyphs.front().second.x0, hi = glyphs.front().second.x1;
  for (const auto& g : glyphs) lo = std::min(lo, g.second.x0), hi = std::max(hi, g.second.x1);
  const double target_w = hi - lo;
  char32_t probe = U'8';
  for (char32_t ch : chars)
    if (ch != U'.') {
      probe = ch;
      break;
    }
  const double size = size_for_height(face, probe, target_h);
  std::vector<CoverageMap> rendered;
  for (char32_t ch : chars) {
    auto g = face_glyph(face, ch, size);
    if (!g) return std::nullopt;
    rendered.push_back(std::move(*g));
  }
  auto metrics = face_metrics(face, chars, size);
  if (!metrics) {
    metrics.emplace();
    for (const auto& g : rendered) metrics->emplace_back(g.width, 0.0);
  }
  std::vector<double> old_gaps, gaps;
  for (size_t i = 0; i + 1 < glyphs.size(); ++i)
    old_gaps.push_back(std::max(0, glyphs[i + 1].second.x0 - glyphs[i].second.x1));
  for (size_t i = 0; i + 1 < chars.size(); ++i)
    gaps.push_back(i < old_gaps.size() ? old_gaps[i] : old_gaps.empty() ? 2.0 : old_gaps.back());
  std::vector<double> xs(chars.size(), 0);
  for (size_t i = 1; i < chars.size(); ++i) xs[i] = xs[i - 1] + rendered[i - 1].width + gaps[i - 1];
  auto layout = lay_out(rendered, xs);
  if (!layout) return std::nullopt;
  const double w = layout->width;
  bool take_gap = false;
  if (chars.size() == glyphs.size())
    take_gap = target_w > 1 && std::abs(w - target_w) <= 0.18 * target_w;
  else if (limit > 0)
    take_gap = w <= limit;
  else
    take_gap = target_w > 1 && w <= 1.35 * target_w;
  if (!take_gap) {
    auto advance_layout = [&](double k) {
      std::vector<double> ax(chars.size(), 0);
      double pen = 0;
      for (size_t i = 0; i < chars.size(); ++i) {
        ax[i] = pen + (*metrics)[i].second;
        pen += (*metrics)[i].first * k;
      }
      return lay_out(rendered, ax);
    };
    double k = 1;
    auto adv = advance_layout(k);
    if (!adv) return std::nullopt;
    double head = 0;
    for (size_t i = 0; i + 1 < chars.size(); ++i) head += (*metrics)[i].first;
    for (int it = 0; it < 2 && target_w > 1; ++it) {
      if (std::abs(adv->width - target_w) <= std::max(1.0, 0.03 * target_w)) break;
      if (head <= 0.5) break;
      k = std::clamp(k + (target_w - adv->width) / head, 0.55, 1.6);
      if (auto again = advance_layout(k)) adv = std::move(again);
    }
    layout = std::move(adv);
  }
  if (match_weight) return _match_ink_stroke(*layout, target_stroke);
  return layout;
}

std::mutex g_cache_lock;
std::map<std::string, BrandFaces>& preset_cache() {
  static std::map<std::string, BrandFaces> cache;
  return cache;
}

BrandFaces faces_from_object(const nlohmann::json& obj) {
  BrandFaces out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!it->is_array()) continue;
    std::vector<BrandFace> list;
    for (const auto& f : *it) {
      if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) continue;
      BrandFace face;
      face.path = f["path"];
      face.index = f.value("index", 0);
      face.weight = f.value("weight", 400);
      face.style = string_member(f, "style");
      face.family = string_member(f, "family");
      face.name = string_member(f, "name");
      list.push_back(std::move(face));
    }
    if (!list.empty()) out[it.key()] = std::move(list);
  }
  return out;
}

// Median height and truncated median top of glyphs, "." ignored unless nothing else.
std::pair<double, std::optional<int>> run_height_top(const std::vector<GlyphPair>& glyphs) {
  std::vector<float> hs, tops;
  for (const auto& [ch, b] : glyphs)
    if (ch != U'.') hs.push_back(float(b.height())), tops.push_back(float(b.y0));
  if (hs.empty())
    for (const auto& g : glyphs)
      hs.push_back(float(g.second.height())), tops.push_back(float(g.second.y0));
  if (hs.empty()) return {0, std::nullopt};
  return {median(hs), int(median(tops))};
}

struct Anchor {
  int left = 0;
  int top = 0;
};
Anchor span_anchor(const std::vector<GlyphPair>& glyphs) {
  Anchor a{glyphs.front().second.x0, 0};
  for (const auto& g : glyphs) a.left = std::min(a.left, g.second.x0);
  a.top = run_height_top(glyphs).second.value_or(glyphs.front().second.y0);
  return a;
}

std::pair<std::vector<GlyphPair>, std::vector<GlyphPair>> split_at_point(
    const std::vector<GlyphPair>& g) {
  for (size_t i = 0; i < g.size(); ++i) {
    if (g[i].first == U'.')
      return {{g.begin(), g.begin() + long(i)}, {g.begin() + long(i), g.end()}};
  }
  return {g, {}};
}

std::pair<std::u32string, std::u32string> split_text_at_point(const std::u32string& t) {
  const size_t dot = t.find(U'.');
  if (dot == std::u32string::npos) return {t, {}};
  return {t.substr(0, dot), t.substr(dot)};
}

const std::vector<BrandFace>* faces_for(const BrandFaces& faces, const char* cls) {
  auto it = faces.find(cls);
  return it == faces.end() || it->second.empty() ? nullptr : &it->second;
}

// Mixed runs: each run of one brand class in the face picked for it by coverage.
std::optional<ColorPlane> brand_render_mixed(const ColorPlane& image, const GreyPlane& grey,
                                             const std::vector<GlyphPair>& span,
                                             const std::u32string& text, const Rgb& ink,
                                             std::optional<Polarity> polarity,
                                             const BrandFaces& faces) {
  std::map<std::string, std::vector<GlyphPair>> old;
  for (const auto& g : span) old[brand_class(g.first)].push_back(g);
  auto [int_digits, dec_digits] = split_at_point(old["digit"]);
  if (!dec_digits.empty()) dec_digits.erase(dec_digits.begin());  // digits after the point
  const auto& all_digits = old["digit"];
  struct Kind {
    const std::vector<BrandFace>* faces;
    std::vector<GlyphPair> glyphs;
  };
  std::map<std::string, Kind> kinds{
      {"cjk", {faces_for(faces, "cjk"), old["cjk"]}},
      {"latin", {faces_for(faces, "latin"), old["latin"]}},
      {"digit_int", {faces_for(faces, "latin"), int_digits.empty() ? all_digits : int_digits}},
      {"digit_dec",
       {faces_for(faces, "latin"),
        !dec_digits.empty() ? dec_digits : (!int_digits.empty() ? int_digits : all_digits)}}};
  std::map<std::string, std::optional<BrandFace>> picked;
  for (auto& [k, v] : kinds) {
    if (v.faces && !v.glyphs.empty())
      picked[k] = _pick_brand_face(*v.faces, grey, v.glyphs, polarity);
  }
  // Runs of the new text.
  std::vector<std::pair<std::string, std::u32string>> runs;
  for (char32_t ch : text) {
    const std::string c = brand_class(ch);
    if (runs.empty() || runs.back().first != c) runs.emplace_back(c, std::u32string());
    runs.back().second.push_back(ch);
  }
  struct Run {
    std::string kind;
    std::u32string text;
    std::vector<GlyphPair> ref;
  };
  std::vector<Run> cut;
  for (auto& [c, t] : runs) {
    if (c != "digit") {
      cut.push_back({c, t, kinds[c].glyphs});
      continue;
    }
    auto [ip, dp] = split_text_at_point(t);
    if (!dp.empty() && !dec_digits.empty()) {
      if (!ip.empty()) cut.push_back({"digit_int", ip, kinds["digit_int"].glyphs});
      cut.push_back({"digit_dec", dp, kinds["digit_dec"].glyphs});
    } else {
      cut.push_back({"digit_int", t, all_digits});
    }
  }
  int left = span.front().second.x0;
  for (const auto& g : span) left = std::min(left, g.second.x0);
  ColorPlane out = image;
  double pen = 0;
  bool first = true;
  for (const auto& [kind, run, ref] : cut) {
    const auto& kd = kinds[kind];
    const auto [h, top] = run_height_top(ref);
    const auto face = picked[kind];
    if (!face || h <= 2 || !top) return std::nullopt;
    char32_t probe = U'8';
    for (char32_t ch : run)
      if (ch != U'.') {
        probe = ch;
        break;
      }
    const double size = size_for_height(*face, probe, h);
    std::optional<CoverageMap> r;
    try {
      r = render_text_alpha(u32_to_utf8(run), face->path, size, 8, face->index);
    } catch (const std::exception&) {
      r.reset();
    }
    if (!r) return std::nullopt;
    double adv = r->width, bearing = 0;
    try {
      const FontFace ff =
          load_font(face->path, std::max(4, int(round_half_even(size))), face->index);
      adv = ff.advance(run);
      if (auto b = ff.ink_box(run)) bearing = b->x0;
    } catch (const std::exception&) {
    }
    if (auto best = _render_face_best(*kd.faces, u32_to_utf8(run), ref, grey, polarity, grey.width))
      r = std::move(best);
    if (first) pen = left - bearing, first = false;
    out = composite_text(out, *r, ink_of(ink), int(round_half_even(pen + bearing)), *top);
    pen += adv;
  }
  return out;
}

}  // namespace

std::string brand_class(char32_t ch) {
  const std::string c = char_class(ch);
  if (c == "digit" || ch == U'.') return "digit";
  if (c == "cjk") return "cjk";
  return "latin";
}

BrandFaces _brand_faces(const nlohmann::json& task) {
  std::string name = "samsung";
  if (task.is_object() && task.contains("brand_font")) {
    const auto& v = task["brand_font"];
    if (v.is_null() || v == false || (v.is_string() && v.get<std::string>().empty()) ||
        (v.is_object() && v.empty()))
      return {};
    if (v.is_object()) return faces_from_object(v);
    if (!v.is_string()) return {};
    name = v.get<std::string>();
  }
  {
    std::lock_guard<std::mutex> g(g_cache_lock);
    if (auto it = preset_cache().find(name); it != preset_cache().end()) return it->second;
  }
  BrandFaces faces;
  try {
    faces = brand_fonts::resolve(name);
  } catch (const std::exception&) {
    faces.clear();  // cached as an empty mapping
  }
  std::lock_guard<std::mutex> g(g_cache_lock);
  return preset_cache().emplace(name, std::move(faces)).first->second;
}

double ink_stroke(const CoverageMap& alpha) {
  const Mask m = ink_mask(alpha, 0.3f);
  return 2.0 * double(m.count()) / double(std::max(1LL, perimeter(m)));
}

double tight_fill(const CoverageMap& alpha) {
  const Mask m = ink_mask(alpha, 0.35f);
  int x0 = m.width, y0 = m.height, x1 = -1, y1 = -1;
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x)
      if (m.at(x, y))
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  if (x1 < 0) return 0;
  return double(m.count()) / double((x1 - x0 + 1) * (y1 - y0 + 1));
}

double fill_ratio(const CoverageMap& alpha) {
  if (alpha.data.empty()) return 0;
  size_t n = 0;
  for (float v : alpha.data) n += v > 0.5f;
  return double(n) / double(alpha.data.size());
}

CoverageMap _match_ink_stroke(const CoverageMap& alpha, double target) {
  if (alpha.empty() || target <= 0) return alpha;
  const double current = ink_stroke(alpha);
  if (current <= 0 || std::abs(current - target) <= 0.05) return alpha;
  const bool grow = current < target;
  image::Plane ink(alpha.width, alpha.height);
  for (size_t i = 0; i < ink.data.size(); ++i) ink.data[i] = alpha.data[i] > 0.35f ? 1.f : 0.f;
  const image::Plane other = grow ? image::max_filter(ink, 3) : image::min_filter(ink, 3);
  double lo = 0, hi = 1;
  CoverageMap cand = alpha;
  for (int i = 0; i < 7; ++i) {
    const double t = (lo + hi) / 2;
    for (size_t k = 0; k < cand.data.size(); ++k)
      cand.data[k] = std::clamp(float(alpha.data[k] * (1 - t) + other.data[k] * t), 0.f, 1.f);
    const double s = ink_stroke(cand);
    if (grow ? s < target : s > target)
      lo = t;
    else
      hi = t;
  }
  return cand;
}

HostGround host_ground(const GreyPlane& grey, const std::vector<GlyphPair>& glyphs, int max_walk) {
  HostGround h;
  if (glyphs.empty() || grey.empty()) return h;
  int x0 = INT32_MAX, x1 = INT32_MIN, y0 = INT32_MAX, y1 = INT32_MIN;
  for (const auto& [ch, b] : glyphs) {
    x0 = std::min(x0, b.x0), x1 = std::max(x1, b.x1 - 1);
    y0 = std::min(y0, b.y0), y1 = std::max(y1, b.y1 - 1);
  }
  x0 = std::max(x0, 0), x1 = std::min(x1, grey.width - 1);
  y0 = std::max(y0, 0), y1 = std::min(y1, grey.height - 1);
  if (x1 < x0 || y1 < y0) return h;
  h.x0 = x0, h.x1 = x1;
  std::vector<int> rows;
  for (double f : {0.4, 0.5, 0.6})
    rows.push_back(std::clamp(int(y0 + (y1 - y0) * f), 0, grey.height - 1));
  std::vector<float> samples;
  for (int y : rows) {
    for (int x = std::max(0, x0 - 6); x < std::min(grey.width, x0 + 3); ++x)
      samples.push_back(grey.at(x, y));
    for (int x = std::min(grey.width, x1 + 1); x < std::min(grey.width, x1 + 7); ++x)
      samples.push_back(grey.at(x, y));
  }
  if (samples.empty()) return h;
  const double base = median(samples);
  std::vector<float> dev;
  for (float v : samples) dev.push_back(float(std::abs(v - base)));
  const double tol = std::max(10.0, 3 * median(dev));
  auto column_fits = [&](int x) {
    std::vector<float> v;
    for (int y : rows) v.push_back(grey.at(x, y));
    return std::abs(median(v) - base) <= tol;
  };
  for (int x = x0 - 1; x >= 0 && h.left < max_walk && column_fits(x); --x) ++h.left;
  for (int x = x1 + 1; x < grey.width && h.right < max_walk && column_fits(x); ++x) ++h.right;
  return h;
}

int _host_ink_width(const GreyPlane& grey, const std::vector<GlyphPair>& glyphs) {
  const HostGround h = host_ground(grey, glyphs, 40);
  return h.x1 < h.x0 ? 0 : h.x1 - h.x0 + 1 + h.left + h.right;
}

std::optional<CoverageMap> _render_face_best(const std::vector<BrandFace>& faces,
                                             std::string_view text,
                                             const std::vector<GlyphPair>& glyphs,
                                             const GreyPlane& grey,
                                             std::optional<Polarity> polarity, int max_ink_w,
                                             const BrandFace** chosen) {
  if (faces.empty() || glyphs.empty()) return std::nullopt;
  const auto [stroke, fill] = printed_targets(grey, glyphs, polarity);
  const int limit = max_ink_w > 0 ? max_ink_w : _host_ink_width(grey, glyphs);
  struct Cand {
    CoverageMap a;
    double stroke, fill;
    const BrandFace* face;
  };
  std::vector<Cand> c;
  for (const auto& f : faces) {
    if (auto r = render_face_matched(f, text, glyphs, stroke, false, limit)) {
      const double s = ink_stroke(*r), t = tight_fill(*r);
      c.push_back({std::move(*r), s, t, &f});
    }
  }
  if (c.empty()) return std::nullopt;
  auto pick = [&](size_t i) -> const CoverageMap& {
    if (chosen) *chosen = c[i].face;
    return c[i].a;
  };
  if (stroke <= 0) return pick(c.size() / 2);
  size_t thin = 0, thick = 0;
  for (size_t i = 1; i < c.size(); ++i) {
    if (c[i].stroke < c[thin].stroke) thin = i;
    if (c[i].stroke > c[thick].stroke) thick = i;
  }
  if (stroke <= c[thin].stroke) return _match_ink_stroke(pick(thin), stroke);
  if (stroke >= c[thick].stroke) return _match_ink_stroke(pick(thick), stroke);
  std::vector<size_t> near;
  for (size_t i = 0; i < c.size(); ++i)
    if (std::abs(c[i].stroke - stroke) <= 0.08) near.push_back(i);
  if (near.empty()) {
    size_t best = 0;
    for (size_t i = 1; i < c.size(); ++i)
      if (std::abs(c[i].stroke - stroke) < std::abs(c[best].stroke - stroke)) best = i;
    near.push_back(best);
  }
  size_t best = near.front();
  for (size_t i : near) {
    const double d = fill > 0 ? std::abs(c[i].fill - fill) : std::abs(c[i].stroke - stroke);
    const double db = fill > 0 ? std::abs(c[best].fill - fill) : std::abs(c[best].stroke - stroke);
    if (d < db) best = i;
  }
  return pick(best);
}

std::optional<BrandFace> _pick_brand_face(const std::vector<BrandFace>& faces,
                                          const GreyPlane& grey,
                                          const std::vector<GlyphPair>& glyphs,
                                          std::optional<Polarity> polarity) {
  if (faces.empty()) return std::nullopt;
  if (faces.size() == 1) return faces.front();
  struct Sample {
    char32_t ch;
    CoverageMap a;
  };
  std::vector<Sample> samples;
  for (const auto& [ch, box] : glyphs) {
    auto a = own_alpha(grey, box, polarity);
    if (!a) continue;
    size_t strong = 0;
    for (float v : a->data) strong += v > 0.5f;
    if (strong >= 4) samples.push_back({ch, std::move(*a)});
  }
  if (samples.empty()) return faces[faces.size() / 2];
  std::optional<size_t> best;
  double best_d = 0;
  for (size_t i = 0; i < faces.size(); ++i) {
    double sum = 0;
    int n = 0;
    for (const auto& s : samples) {
      const auto g = face_glyph(faces[i], s.ch, size_for_height(faces[i], s.ch, s.a.height));
      if (!g) continue;
      sum += std::abs(fill_ratio(*g) - fill_ratio(s.a));
      ++n;
    }
    if (!n) continue;
    if (!best || sum / n < best_d) best = i, best_d = sum / n;
  }
  return faces[best.value_or(0)];
}

std::optional<ColorPlane> _brand_render_span(const ColorPlane& image, const GreyPlane& grey,
                                             const std::vector<GlyphPair>& span,
                                             std::string_view new_text, const Rgb& ink,
                                             std::optional<Polarity> polarity,
                                             const BrandFaces& faces) {
  const std::u32string text = glyph_bank::non_space_chars(new_text);
  if (faces.empty() || text.empty() || span.empty()) return std::nullopt;
  const bool numeric = std::all_of(
      text.begin(), text.end(), [](char32_t c) { return c == U'.' || char_class(c) == "digit"; });
  const bool chinese =
      std::all_of(text.begin(), text.end(), [](char32_t c) { return char_class(c) == "cjk"; });
  if (numeric) {
    const auto* latin = faces_for(faces, "latin");
    if (!latin) return std::nullopt;
    const auto [old_int, old_dec] = split_at_point(span);
    const auto [new_int, new_dec] = split_text_at_point(text);
    if (old_int.empty() || new_int.empty()) return std::nullopt;
    std::vector<std::pair<std::u32string, std::vector<GlyphPair>>> parts{{new_int, old_int}};
    int gap = 0;
    if (!new_dec.empty()) {
      if (old_dec.empty()) return std::nullopt;
      parts.emplace_back(new_dec, old_dec);
      int int_right = old_int.front().second.x1, dec_left = old_dec.front().second.x0;
      for (const auto& g : old_int) int_right = std::max(int_right, g.second.x1);
      for (const auto& g : old_dec) dec_left = std::min(dec_left, g.second.x0);
      gap = std::max(0, dec_left - int_right);
    }
    ColorPlane out = image;
    int x = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      // At its natural width: the span edit makes room for a longer number.
      auto r = _render_face_best(*latin, u32_to_utf8(parts[i].first), parts[i].second, grey,
                                 polarity, grey.width);
      if (!r) return std::nullopt;
      const Anchor a = span_anchor(parts[i].second);
      const int left = i == 0 ? a.left : x;
      out = composite_text(out, *r, ink_of(ink), left, a.top);
      x = left + r->width + gap;
    }
    return out;
  }
  if (chinese) {
    const auto* cjk = faces_for(faces, "cjk");
    if (!cjk) return std::nullopt;
    auto r = _render_face_best(*cjk, u32_to_utf8(text), span, grey, polarity, grey.width);
    if (!r) return std::nullopt;
    const Anchor a = span_anchor(span);
    return composite_text(image, *r, ink_of(ink), a.left, a.top);
  }
  return brand_render_mixed(image, grey, span, text, ink, polarity, faces);
}

std::optional<ColorPlane> _reflow_capsule_line(const ColorPlane& image, const GreyPlane& grey,
                                               const nlohmann::json& seg, std::string_view new_text,
                                               const Rgb& ink, std::optional<Polarity> polarity,
                                               const BrandFaces& faces) {
  const auto glyphs = glyphs_of(seg);
  const std::u32string text = glyph_bank::non_space_chars(new_text);
  if (glyphs.empty() || faces.empty() || text.empty()) return std::nullopt;
  int x_lo = glyphs.front().second.x0, x_hi = glyphs.front().second.x1 - 1;
  for (const auto& g : glyphs)
    x_lo = std::min(x_lo, g.second.x0), x_hi = std::max(x_hi, g.second.x1 - 1);
  const int h = _host_ink_width(grey, glyphs);
  if (h <= 0) return std::nullopt;
  const double cap_l = x_lo - (h - (x_hi - x_lo + 1)) / 2.0;
  const double cap_w = h;
  // Runs of "cjk" and "lat"; punctuation continues the current run.
  auto runs_of = [](const std::u32string& t) {
    std::vector<std::pair<std::string, std::vector<size_t>>> runs;
    for (size_t i = 0; i < t.size(); ++i) {
      const std::string c = char_class(t[i]);
      std::string kind = c == "cjk" ? "cjk" : "lat";
      if (c == "punct" && !runs.empty()) kind = runs.back().first;
      if (runs.empty() || runs.back().first != kind) runs.emplace_back(kind, std::vector<size_t>());
      runs.back().second.push_back(i);
    }
    return runs;
  };
  std::u32string old_chars;
  for (const auto& g : glyphs) old_chars.push_back(g.first);
  const auto new_runs = runs_of(text), old_runs = runs_of(old_chars);
  struct Placed {
    CoverageMap a;
    int top;
  };
  std::vector<Placed> placed;
  std::map<std::string, int> seen;
  for (const auto& [kind, idx] : new_runs) {
    const int k = seen[kind]++;
    std::vector<const std::vector<size_t>*> olds;
    for (const auto& r : old_runs)
      if (r.first == kind) olds.push_back(&r.second);
    if (olds.empty()) return std::nullopt;
    const auto& ref_run = *olds[std::min<size_t>(size_t(k), olds.size() - 1)];
    std::vector<GlyphPair> ref;
    std::u32string run_text;
    for (size_t j = 0; j < idx.size(); ++j) {
      run_text.push_back(text[idx[j]]);
      const char32_t oc = old_chars[ref_run[std::min(j, ref_run.size() - 1)]];
      Rect box = glyphs.back().second;
      for (const auto& g : glyphs)
        if (g.first == oc) box = g.second;
      ref.emplace_back(oc, box);
    }
    const auto* fl = faces_for(faces, kind == "cjk" ? "cjk" : "latin");
    if (!fl) return std::nullopt;
    auto r = _render_face_best(*fl, u32_to_utf8(run_text), ref, grey, polarity);
    if (!r) return std::nullopt;
    std::vector<float> bottoms;
    for (const auto& g : ref) bottoms.push_back(float(g.second.y1));
    placed.push_back({std::move(*r), int(median(bottoms)) - 0});
    placed.back().top -= placed.back().a.height;
  }
  std::vector<float> gaps;
  for (size_t i = 0; i + 1 < glyphs.size(); ++i)
    gaps.push_back(float(std::max(0, glyphs[i + 1].second.x0 - glyphs[i].second.x1)));
  int gap = gaps.empty() ? 2 : int(median(gaps));
  const int margin = std::max(4, int(round_half_even(0.03 * cap_w)));
  const double available = cap_w + 1 - 2.0 * margin;
  auto needed_with = [&](int g) {
    double n = 0;
    for (const auto& p : placed) n += p.a.width;
    return n + g * double(placed.size() - 1);
  };
  while (needed_with(gap) > available && gap > 0) --gap;
  const double needed = needed_with(gap);
  if (needed > available) return std::nullopt;
  std::vector<Rect> boxes;
  for (const auto& g : glyphs) boxes.push_back(g.second);
  const SpanMasks m = _span_erase_mask(grey, boxes, polarity, 4, {});
  ColorPlane out = image;
  rebuild_background_in_place(out, m.erase, 1.2);
  int x = int(round_half_even(cap_l + margin + std::max(0.0, (available - needed) / 2)));
  for (const auto& p : placed) {
    out = composite_text(out, p.a, ink_of(ink), x, p.top);
    x += p.a.width + gap;
  }
  return out;
}

}  // namespace app::batch_edit
