// Laying out new text as one additive strip of bank glyphs, with slots for the
// characters the bank lacks.
#include <algorithm>
#include <cmath>

#include "app/glyph_bank/glyph_bank.h"
#include "app/glyph_bank/glyph_slicing.h"
#include "app/text_toolkit/char_class.h"
#include "app/text_toolkit/stats.h"

namespace app::glyph_bank {

using namespace text_toolkit;

namespace {

struct Placed {
  ColorPlane patch;
  double x = 0, y = 0;
};

struct Cell {
  char32_t ch = 0;
  double x0 = 0, x1 = 0;
  std::optional<double> top;
};

double median_d(const std::vector<double>& v) {
  return median(std::vector<float>(v.begin(), v.end()));
}

}  // namespace

Composition GlyphBank::compose(std::string_view text, double height,
                               const ComposeOptions& o) const {
  Composition out;
  if (height < 4) return out;
  const std::u32string all = utf8_to_u32(text);
  const std::u32string chars = non_space_chars(text);

  std::vector<const GlyphSample*> picked;
  for (char32_t ch : chars) {
    if (const GlyphSample* s = pick(ch, height, o.swr)) picked.push_back(s);
  }
  if (picked.empty()) {
    for (char32_t ch : chars) out.slots.push_back(Slot{ch, 0, height, 0, height});
    return out;
  }

  double tallest = 0;
  std::vector<double> all_heights;
  for (const auto* s : picked) {
    tallest = std::max(tallest, s->h);
    all_heights.push_back(s->h);
  }
  const double scale = o.scale ? *o.scale : height / std::max(tallest, 1.0);
  auto base = [&](const std::string& cls) {
    if (o.height_of) {
      const double v = o.height_of(cls);
      if (v > 4) return v;
    }
    std::vector<double> v;
    for (const auto* s : picked) {
      if (char_class(s->ch) == cls) v.push_back(s->h);
    }
    if (!v.empty()) return median_d(v);
    return all_heights.empty() ? height : median_d(all_heights);
  };
  const double tracking = o.tracking ? *o.tracking : tracking_norm(0.06, o.tag);
  const double gap = std::max(0.0, tracking) * height;
  double mean_w = 0;
  for (const auto* s : picked) mean_w += s->w * scale;
  mean_w /= double(picked.size());
  const double top0 = double(round_half_even(height * 0.1) + 4);

  std::vector<Placed> placed;
  std::vector<Cell> cells;
  std::vector<std::pair<char32_t, std::pair<double, double>>> slot_pens;  // ch, (pen, w)
  double pen = 0;
  for (char32_t ch : all) {
    if (is_space(ch)) {
      pen += 0.35 * height;
      continue;
    }
    const std::string cls = char_class(ch);
    const double b = base(cls);
    const GlyphSample* s = pick(ch, height, o.swr);
    if (s && b > 4 && std::abs(b - s->h) / b > o.max_ratio) s = nullptr;
    if (!s) {
      double w = o.measure ? o.measure(ch) : 0.0;
      if (!(w > 0)) w = mean_w;
      slot_pens.push_back({ch, {pen, w}});
      cells.push_back(Cell{ch, pen, pen + w, std::nullopt});
      pen += w + gap;
      continue;
    }
    const double sc = scale * b / std::max(s->h, 1.0);
    Placed p;
    p.patch = resize_patch(s->premult, sc);
    p.x = pen - s->ink_box.x0 * sc;
    // Offsets and advances were measured in the source line's pixels: they scale with
    // the glyph itself, not with the height of the text it is composed into (a digit span
    // is lower than its line). A glyph within 10 % of its reference height keeps its
    // source geometry exactly.
    const double k = std::abs(sc - 1) < 0.1 ? 1.0 : sc;
    const double ink_top = top0 + s->dy * (s->line_h >= 8 ? k : scale);
    p.y = ink_top - s->ink_box.y0 * sc;
    cells.push_back(Cell{ch, pen, pen + s->w * sc, ink_top});
    placed.push_back(std::move(p));
    pen += s->adv > 0 && s->line_h >= 8 ? s->adv * s->line_h * k : s->w * sc + gap;
  }
  if (placed.empty() && slot_pens.empty()) return out;

  double minx = INFINITY, maxx = -INFINITY;
  for (const auto& p : placed) {
    minx = std::min(minx, p.x);
    maxx = std::max(maxx, p.x + p.patch.width);
  }
  for (const auto& c : cells) {
    minx = std::min(minx, c.x0);
    maxx = std::max(maxx, c.x1);
  }
  const int sw = int(std::max<long long>(1, round_half_even(maxx - minx)));
  const int sh = int(round_half_even(height * 1.35) + top0 + 4);
  ColorPlane strip(sw, sh);
  for (const auto& p : placed) {
    const long long ox = round_half_even(p.x - minx), oy = round_half_even(p.y);
    for (int y = 0; y < p.patch.height; ++y) {
      const long long ty = oy + y;
      if (ty < 0 || ty >= sh) continue;
      for (int x = 0; x < p.patch.width; ++x) {
        const long long tx = ox + x;
        if (tx < 0 || tx >= sw) continue;
        float* d = strip.px(int(tx), int(ty));
        const float* s = p.patch.px(x, y);
        for (int c = 0; c < 3; ++c) d[c] += s[c];
      }
    }
  }
  for (const auto& [ch, pw] : slot_pens) {
    out.slots.push_back(Slot{ch, pw.first - minx, pw.second, top0, height});
  }

  float peak = 0;
  for (float v : strip.data) peak = std::max(peak, std::abs(v));
  double measured = top0;
  if (peak > 1.0f) {
    for (int y = 0; y < sh; ++y) {
      const float* r = strip.px(0, y);
      const float m = std::abs(*std::max_element(
          r, r + size_t(sw) * 3, [](float a, float b) { return std::abs(a) < std::abs(b); }));
      if (m > 0.15f * peak) {
        measured = y;
        break;
      }
    }
  }
  std::vector<double> tops;
  double x0 = INFINITY, x1 = -INFINITY;
  nlohmann::json jcells = nlohmann::json::array();
  for (const auto& c : cells) {
    if (c.top) tops.push_back(*c.top);
    x0 = std::min(x0, c.x0 - minx);
    x1 = std::max(x1, c.x1 - minx);
    jcells.push_back({{"ch", u32_to_utf8(std::u32string(1, c.ch))},
                      {"x0", c.x0 - minx},
                      {"x1", c.x1 - minx},
                      {"top", c.top ? nlohmann::json(*c.top) : nlohmann::json(nullptr)}});
  }
  out.meta = {{"x0", x0},
              {"x1", x1},
              {"top", tops.empty() ? measured : median_d(tops)},
              {"top_measured", measured},
              {"cells", std::move(jcells)}};
  out.strip = std::move(strip);
  return out;
}

}  // namespace app::glyph_bank
