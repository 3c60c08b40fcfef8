// Drawing lines glyph by glyph and comparing edited planes.
#include "lines.h"

#include <cmath>
#include <cstdlib>

#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/rendering.h"

namespace batch_edit_test {

using namespace app::batch_edit;
using app::text_toolkit::render_text_alpha;
using app::text_toolkit::to_image;

// One glyph drawn with its ink bottom on `bottom`; its ink box.
Rect draw_glyph(ColorPlane& p, const std::string& ch, const std::string& font, double size,
                Colour ink, int x, int bottom) {
  const auto a = render_text_alpha(ch, font, size, 4);
  if (!a) throw std::runtime_error("nothing rendered for " + ch);
  return draw_text(p, ch, font, size, ink, x, bottom - a->height);
}

// Pieces drawn on a copy of `ground`; the segment record the measuring stage would make.
Line draw_line(const ColorPlane& ground, const std::vector<Piece>& pieces, Colour ink, int bottom) {
  Line l{ground, nlohmann::json::object(), {}};
  nlohmann::json glyphs = nlohmann::json::array();
  std::string text;
  Rect box{};
  for (const auto& pc : pieces) {
    const Rect b = draw_glyph(l.plane, pc.ch, pc.font, pc.size, ink, pc.x, bottom);
    l.boxes.push_back(b);
    glyphs.push_back({pc.ch, rect_json(b)});
    text += pc.ch;
    box = l.boxes.size() == 1 ? b : app::text_toolkit::hull(box, b);
  }
  l.seg = {{"text", text},
           {"glyphs", glyphs},
           {"ink_bbox", rect_json(box)},
           {"font_path", kLatinBoldFont},
           {"font_paths", {{"latin", kLatinBoldFont}, {"cjk", kCjkBoldFont}}},
           {"size", pieces.front().size},
           {"ink", {int(ink[0]), int(ink[1]), int(ink[2])}}};
  return l;
}

// Mean absolute difference per channel inside a rectangle.
double mean_diff(const ColorPlane& a, const ColorPlane& b, const Rect& r) {
  double sum = 0;
  long n = 0;
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x)
      for (int c = 0; c < 3; ++c, ++n) sum += std::abs(a.px(x, y)[c] - b.px(x, y)[c]);
  return n ? sum / double(n) : 0;
}

// The same with each pixel compared to its best match within `radius` pixels of the
// truth: a glyph drawn a pixel off its printed place counts as close, a wrong or
// missing glyph does not. Taken both ways (a missing stroke finds ground nearby in one
// direction only).
static double one_way_diff(const ColorPlane& a, const ColorPlane& truth, const Rect& r,
                           int radius) {
  double sum = 0;
  long n = 0;
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x, ++n) {
      double best = 1e9;
      for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
          double d = 0;
          for (int c = 0; c < 3; ++c) d += std::abs(a.px(x, y)[c] - truth.px(x + dx, y + dy)[c]);
          best = std::min(best, d / 3);
        }
      sum += best;
    }
  return n ? sum / double(n) : 0;
}
double tolerant_diff(const ColorPlane& a, const ColorPlane& truth, const Rect& r, int radius) {
  return std::max(one_way_diff(a, truth, r, radius), one_way_diff(truth, a, r, radius));
}

// Pixels outside `inside` that differ between the 8-bit forms of two planes.
long changed_outside(const ColorPlane& before, const ColorPlane& after, const Rect& inside) {
  const auto a = to_image(before), b = to_image(after);
  long n = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      if (x >= inside.x0 && x < inside.x1 && y >= inside.y0 && y < inside.y1) continue;
      for (int c = 0; c < 3; ++c) n += a.row(y)[x * 3 + c] != b.row(y)[x * 3 + c];
    }
  return n;
}

// Pixels of a glyph's own ink (coverage above 0.05, edge included) that changed.
long changed_ink(const ColorPlane& before, const ColorPlane& after, const Rect& glyph,
                 Polarity polarity) {
  const auto grey = grey_of(before);
  const auto pa = app::text_toolkit::ink_alpha(grey, _pad_rect(glyph, 2, {grey.width, grey.height}),
                                               0.04, polarity);
  const auto a = to_image(before), b = to_image(after);
  long n = 0;
  for (int y = glyph.y0; y < glyph.y1; ++y)
    for (int x = glyph.x0; x < glyph.x1; ++x) {
      if (pa.alpha.at(x - pa.ox, y - pa.oy) <= 0.05f) continue;
      for (int c = 0; c < 3; ++c) n += a.row(y)[x * 3 + c] != b.row(y)[x * 3 + c];
    }
  return n;
}

// Before / after / truth written side by side when BATCH_EDIT_DUMP names a folder.
void dump(const std::string& name, const std::vector<const ColorPlane*>& planes) {
  const char* dir = std::getenv("BATCH_EDIT_DUMP");
  if (!dir || !*dir) return;
  int w = 0, h = 0;
  for (auto* p : planes) w += p->width, h = std::max(h, p->height);
  ColorPlane strip = card(w, h, {128, 128, 128});
  int x = 0;
  for (auto* p : planes) {
    for (int y = 0; y < p->height; ++y)
      std::copy_n(p->px(0, y), size_t(p->width) * 3, strip.px(x, y));
    x += p->width;
  }
  write_card(std::string(dir) + "/" + name + ".png", strip);
}

Rect padded(const Rect& r, int p) { return {r.x0 - p, r.y0 - p, r.x1 + p, r.y1 + p}; }

}  // namespace batch_edit_test
