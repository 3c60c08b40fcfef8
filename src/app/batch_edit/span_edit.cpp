// Minimal span edits: only the characters between the common prefix and suffix of the
// old and new text are erased, under a mask that leaves the neighbours' own ink (their
// anti-aliased edges included) untouched, and the new characters are cloned from the
// glyph bank when it holds every one, else drawn in brand or segment fonts.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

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

// The ground between the strokes of the glyphs in `boxes`, per row of their union: the
// median colour of the pixels without ink inside the boxes. Rows with fewer than 3 such
// pixels take the median of all of them; none when there are fewer than 8 in all.
std::optional<std::vector<std::array<float, 3>>> ground_between(const ColorPlane& image,
                                                                const GreyPlane& grey,
                                                                std::optional<Polarity> polarity,
                                                                const std::vector<Rect>& boxes,
                                                                const Rect& u) {
  const PlacedCoverage pa = ink_alpha(grey, u, 0.04, polarity);
  if (pa.alpha.empty()) return std::nullopt;
  std::vector<std::array<std::vector<float>, 3>> rows(size_t(u.height()));
  std::array<std::vector<float>, 3> all;
  for (const Rect& b0 : boxes) {
    const Rect b = clamp_rect(b0, image.width, image.height);
    for (int y = b.y0; y < b.y1; ++y)
      for (int x = b.x0; x < b.x1; ++x) {
        const int lx = x - pa.ox, ly = y - pa.oy;
        if (lx < 0 || ly < 0 || lx >= pa.alpha.width || ly >= pa.alpha.height) continue;
        if (pa.alpha.at(lx, ly) > 0.02f) continue;
        for (int k = 0; k < 3; ++k) {
          rows[size_t(y - u.y0)][size_t(k)].push_back(image.px(x, y)[k]);
          all[size_t(k)].push_back(image.px(x, y)[k]);
        }
      }
  }
  if (all[0].size() < 8) return std::nullopt;
  const std::array<float, 3> overall{float(median(all[0])), float(median(all[1])),
                                     float(median(all[2]))};
  std::vector<std::array<float, 3>> out(rows.size(), overall);
  for (size_t r = 0; r < rows.size(); ++r)
    if (rows[r][0].size() >= 3)
      out[r] = {float(median(rows[r][0])), float(median(rows[r][1])), float(median(rows[r][2]))};
  return out;
}

float channel_gap(const float* a, const std::array<float, 3>& b) {
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

}  // namespace

namespace detail {

// A hole nearly as wide as its container (a capsule, a badge) is filled from samples
// beyond the container's ends, in the colour around the container. When the fill is far
// from the ground between the erased glyphs, the changed pixels take that ground row by
// row instead; pixels of a third colour (outside the container) keep their own.
void keep_container_ground(const ColorPlane& before, const GreyPlane& grey,
                           std::optional<Polarity> polarity, const std::vector<Rect>& boxes,
                           const Mask* protect, ColorPlane& work) {
  if (boxes.empty()) return;
  Rect all = boxes.front();
  for (const Rect& b : boxes) all = hull(all, b);
  const Rect u =
      clamp_rect(_pad_rect(all, 1, {before.width, before.height}), before.width, before.height);
  if (u.empty()) return;
  const auto ground = ground_between(before, grey, polarity, boxes, u);
  if (!ground) return;
  auto row_ground = [&](int y) -> const std::array<float, 3>& {
    return (*ground)[size_t(std::clamp(y - u.y0, 0, u.height() - 1))];
  };
  double gap = 0;
  long n = 0;
  for (int y = u.y0; y < u.y1; ++y)
    for (int x = u.x0; x < u.x1; ++x) {
      if ((protect && protect->at(x, y)) || channel_gap(work.px(x, y), row_ground(y)) == 0 ||
          std::equal(work.px(x, y), work.px(x, y) + 3, before.px(x, y)))
        continue;
      gap += channel_gap(work.px(x, y), row_ground(y));
      ++n;
    }
  if (n == 0 || gap / double(n) <= 32) return;
  const std::pair<int, int> canvas{before.width, before.height};
  const Rect near = _pad_rect(all, 8, canvas);
  for (int y = near.y0; y < near.y1; ++y)
    for (int x = near.x0; x < near.x1; ++x) {
      float* w = work.px(x, y);
      const float* o = before.px(x, y);
      if ((protect && protect->at(x, y)) || std::equal(w, w + 3, o)) continue;
      const bool inside = x >= u.x0 && x < u.x1 && y >= u.y0 && y < u.y1;
      if (!inside && channel_gap(o, row_ground(y)) > 40) {
        std::copy_n(o, 3, w);  // not this container's ground: left as printed
        continue;
      }
      std::copy_n(row_ground(y).data(), 3, w);
    }
}

}  // namespace detail

namespace {

std::array<float, 3> ink_array(const Rgb& c) { return {float(c.r), float(c.g), float(c.b)}; }

std::optional<Rgb> rgb_from(const nlohmann::json& v) {
  if (!v.is_array() || v.size() != 3) return std::nullopt;
  for (const auto& c : v)
    if (!c.is_number()) return std::nullopt;
  return Rgb{int(v[0].get<double>()), int(v[1].get<double>()), int(v[2].get<double>())};
}

Rect union_of(const std::vector<Rect>& boxes) {
  Rect u = boxes.front();
  for (const auto& b : boxes) u = hull(u, b);
  return u;
}

// Median of (rounded y1 - rounded y0) of the segment's glyphs of a class; 0 when none.
double class_height(const std::vector<GlyphPair>& glyphs, const std::string& cls) {
  std::vector<float> h;
  for (const auto& [ch, b] : glyphs)
    if (char_class(ch) == cls) h.push_back(float(b.height()));
  return h.empty() ? 0.0 : median(h);
}

double class_top(const std::vector<GlyphPair>& glyphs, const std::string& cls) {
  std::vector<float> t;
  for (const auto& [ch, b] : glyphs)
    if (char_class(ch) == cls) t.push_back(float(b.y0));
  return t.empty() ? 0.0 : median(t);
}

// What a span edit needs to move its neighbours aside.
struct RoomContext {
  const ColorPlane& image;  // before erasing
  const GreyPlane& grey;
  std::optional<Polarity> polarity;
  const std::vector<GlyphPair>& glyphs;
  int p, old_end;                  // the span's glyphs
  const std::vector<Rect>& erase;  // the span's erase boxes
  const std::vector<Rect>& others;
};

// Erases the boxes (protecting `protect`'s own ink) and rebuilds the ground, then puts
// the protected pixels back so the feathered edge cannot touch them.
ColorPlane erased_ground(const RoomContext& c, const std::vector<Rect>& boxes,
                         const std::vector<Rect>& protect, Mask* kept) {
  const SpanMasks m = _span_erase_mask(c.grey, boxes, c.polarity, 4, protect);
  ColorPlane work = c.image;
  rebuild_background_in_place(work, m.erase, 1.2);
  detail::keep_container_ground(c.image, c.grey, c.polarity, boxes, &m.protect, work);
  for (int y = 0; y < work.height; ++y)
    for (int x = 0; x < work.width; ++x)
      if (m.protect.at(x, y)) std::copy_n(c.image.px(x, y), 3, work.px(x, y));
  if (kept) *kept = m.protect;
  return work;
}

// A drawn span whose new ink touches kept ink is laid out again: the new characters
// start where the old ones started and the rest of the segment moves right by what they
// need (or, without room there, they end where the old ones ended and the start of the
// segment moves left), as long as the moved ink stays on the container's ground and off
// the line's other segments. No room either way gives the room report.
// `e.image` is the span drawn on `bare` (the line erased whole, so that the new ink can
// be lifted off it cleanly even where it overlaps kept ink); the result is that ink on
// `ground` (only the span erased), moved where it fits.
SpanEdit make_room(const RoomContext& c, const ColorPlane& ground0, const ColorPlane& erased,
                   const Mask& kept_in, SpanEdit e) {
  const int W = erased.width, H = erased.height;
  Mask fresh(W, H);
  int nx0 = W, nx1 = -1, ny0 = H, ny1 = -1;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const float* a = e.image.px(x, y);
      const float* b = erased.px(x, y);
      float d = 0;
      for (int k = 0; k < 3; ++k) d = std::max(d, std::abs(a[k] - b[k]));
      if (d <= 8) continue;
      fresh.set(x, y, true);
      nx0 = std::min(nx0, x), nx1 = std::max(nx1, x), ny0 = std::min(ny0, y),
      ny1 = std::max(ny1, y);
    }
  }
  if (nx1 < 0) {
    e.image = ground0;
    return e;
  }
  // New ink keeps at least half the printed gap to its neighbours (1 to 3 px).
  const Rect sb0 = union_of(c.erase);
  int old_gap = 6;
  if (c.p > 0) old_gap = std::min(old_gap, sb0.x0 - c.glyphs[size_t(c.p) - 1].second.x1);
  if (c.old_end < int(c.glyphs.size()))
    old_gap = std::min(old_gap, c.glyphs[size_t(c.old_end)].second.x0 - sb0.x1);
  const int margin = std::clamp(old_gap / 2, 1, 3);
  const Mask near_kept = dilate(kept_in, 2 * margin + 1, 1);
  auto touches = [&](const Mask& k, int dx) {
    for (int y = ny0; y <= ny1; ++y)
      for (int x = nx0; x <= nx1; ++x)
        if (fresh.at(x, y) && x + dx >= 0 && x + dx < W && k.at(x + dx, y)) return true;
    return false;
  };
  const std::pair<int, int> canvas{W, H};
  const Rect nb = _pad_rect({nx0, ny0, nx1 + 1, ny1 + 1}, 2, canvas);
  ColorPlane ink(nb.width(), nb.height());
  for (int y = 0; y < nb.height(); ++y)
    for (int x = 0; x < nb.width(); ++x)
      for (int k = 0; k < 3; ++k)
        ink.px(x, y)[k] = e.image.px(nb.x0 + x, nb.y0 + y)[k] - erased.px(nb.x0 + x, nb.y0 + y)[k];
  if (!touches(near_kept, 0)) {
    e.image = paste_premult(ground0, ink, nb.x0, nb.y0);
    return e;
  }

  const Rect sb = union_of(c.erase);
  const HostGround hg = host_ground(c.grey, c.glyphs, std::max(40, 2 * sb.height()));
  int lim_r = std::min(W - 1, hg.x1 + hg.right - 2);
  int lim_l = std::max(0, hg.x0 - hg.left + 2);
  for (const Rect& o : c.others) {
    if (o.y1 <= sb.y0 || o.y0 >= sb.y1) continue;
    if (o.x0 > hg.x1) lim_r = std::min(lim_r, o.x0 - 3);
    if (o.x1 - 1 < hg.x0) lim_l = std::max(lim_l, o.x1 + 2);
  }
  struct Plan {
    int dx, d;
    std::vector<size_t> moved;
  };
  std::optional<Plan> plan;
  const size_t n = c.glyphs.size();
  {
    const int dx = sb.x0 - nx0, end = nx1 + dx;
    const int d = std::max(0, end + 1 - sb.x1);
    Plan pl{dx, d, {}};
    int far = end;
    for (size_t i = size_t(c.old_end); i < n; ++i) {
      pl.moved.push_back(i);
      far = std::max(far, c.glyphs[i].second.x1 - 1 + d);
    }
    if (far <= lim_r) plan = std::move(pl);
  }
  if (!plan) {
    const int dx = (sb.x1 - 1) - nx1, start = nx0 + dx;
    const int d = std::min(0, start - sb.x0);
    Plan pl{dx, d, {}};
    int far = start;
    for (size_t i = 0; i < size_t(c.p); ++i) {
      pl.moved.push_back(i);
      far = std::min(far, c.glyphs[i].second.x0 + d);
    }
    if (far >= lim_l) plan = std::move(pl);
  }
  if (!plan) {
    const int slot = sb.width() + std::max(0, lim_r - hg.x1) + std::max(0, hg.x0 - lim_l);
    SpanEdit room;
    room.kind = SpanEdit::Kind::kNoRoom;
    room.room = {{"reason", NO_ROOM_REASON}, {"need_px", nx1 - nx0 + 1}, {"slot_px", slot}};
    return room;
  }

  std::vector<Rect> boxes = c.erase, protect = c.others;
  for (size_t i = 0; i < n; ++i) {
    const bool in_span = int(i) >= c.p && int(i) < c.old_end;
    const bool moves = std::find(plan->moved.begin(), plan->moved.end(), i) != plan->moved.end();
    if (moves) boxes.push_back(c.glyphs[i].second);
    if (!in_span && !moves) protect.push_back(c.glyphs[i].second);
  }
  Mask kept2;
  const ColorPlane ground = erased_ground(c, boxes, protect, &kept2);
  ColorPlane out = ground;
  for (size_t i : plan->moved) {
    // The printed glyph, cut off the rebuilt ground, set down `d` columns over.
    const Rect b = _pad_rect(c.glyphs[i].second, 2, canvas);
    const PremultPatch g = glyph_premult(crop(c.image, b), crop(ground, b));
    out = paste_premult(out, g.patch, b.x0 + plan->d, b.y0);
  }
  out = paste_premult(out, ink, nb.x0 + plan->dx, nb.y0);
  e.image = std::move(out);
  e.relaid = !plan->moved.empty() && plan->d != 0;
  e.collision = touches(dilate(kept2, 3, 1), plan->dx);
  return e;
}

}  // namespace

ChangeWindow _common_window(std::string_view old_text, std::string_view new_text) {
  const std::u32string a = glyph_bank::non_space_chars(old_text);
  const std::u32string b = glyph_bank::non_space_chars(new_text);
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  return {int(p), int(a.size() - s), int(b.size() - s)};
}

std::vector<GlyphPair> glyphs_of(const nlohmann::json& seg) {
  std::vector<GlyphPair> out;
  const auto g = seg.is_object() ? seg.find("glyphs") : seg.end();
  if (!seg.is_object() || g == seg.end() || !g->is_array()) return out;
  for (const auto& e : *g) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string()) continue;
    const std::u32string ch = utf8_to_u32(e[0].get<std::string>());
    const auto box = rect_from_json(e[1]);
    if (ch.size() != 1 || !box) continue;
    out.emplace_back(ch[0], *box);
  }
  return out;
}

SpanMasks _span_erase_mask(const GreyPlane& grey, const std::vector<Rect>& boxes,
                           std::optional<Polarity> polarity, int pad,
                           const std::vector<Rect>& keep) {
  SpanMasks out;
  out.erase = Mask(grey.width, grey.height);
  out.protect = Mask(grey.width, grey.height);
  if (boxes.empty()) return out;
  out.box = union_of(boxes);
  const std::pair<int, int> canvas{grey.width, grey.height};
  const PlacedCoverage pa = ink_alpha(grey, _pad_rect(out.box, pad, canvas), 0.04, polarity);
  if (!pa.alpha.empty()) {
    const Mask local = dilate(threshold_mask(pa.alpha, 0.06f), 3, 2);
    for (int y = 0; y < local.height; ++y)
      for (int x = 0; x < local.width; ++x)
        if (local.at(x, y)) out.erase.set(pa.ox + x, pa.oy + y, true);
  }
  for (const auto& b : boxes) {
    const Rect r = _pad_rect(b, 2, canvas);
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x) out.erase.set(x, y, true);
  }
  for (const auto& k0 : keep) {
    const Rect k = clamp_rect(k0, grey.width, grey.height);
    if (k.empty()) continue;
    const PlacedCoverage ka = ink_alpha(grey, _pad_rect(k, 2, canvas), 0.04, polarity);
    for (int y = k.y0; y < k.y1; ++y) {
      for (int x = k.x0; x < k.x1; ++x) {
        const int lx = x - ka.ox, ly = y - ka.oy;
        if (lx < 0 || ly < 0 || lx >= ka.alpha.width || ly >= ka.alpha.height) continue;
        if (ka.alpha.at(lx, ly) > 0.05f) {
          out.erase.set(x, y, false);
          out.protect.set(x, y, true);
        }
      }
    }
  }
  return out;
}

namespace {

// `Source`: the image as floats or as its 8-bit pixels (GlyphBank::harvest takes both).
template <class Source>
GlyphBank bank_from(const Source& rgb, const GreyPlane& grey, nlohmann::json& task) {
  GlyphBank bank;
  const std::string id = string_member(task, "id");
  const std::string file = string_member(task, "file");
  const std::string base = !id.empty() ? id : !file.empty() ? file : "t";
  const auto polarity = parse_polarity(string_member(task, "polarity"));
  const auto task_box = rect_from_json(task.value("ink_bbox", nlohmann::json()));
  if (auto segs = task.find("segments"); segs != task.end() && segs->is_array()) {
    for (size_t k = 0; k < segs->size(); ++k) {
      auto& seg = (*segs)[k];
      if (!seg.is_object()) continue;
      const std::string text = string_member(seg, "text");
      if (glyph_bank::non_space_chars(text).empty()) continue;
      if (string_member(seg, "_bank_tag").empty())
        seg["_bank_tag"] = base + "#s" + std::to_string(k);
      auto box = rect_from_json(seg.value("ink_bbox", nlohmann::json()));
      if (!box) box = task_box;
      if (!box) continue;
      bank.harvest(rgb, grey, *box, text, polarity, file, seg["_bank_tag"]);
    }
  }
  const std::string original = string_member(task, "original");
  if (bank.size() == 0 && !glyph_bank::non_space_chars(original).empty() && task_box)
    bank.harvest(rgb, grey, *task_box, original, polarity, file, base + "#s-1");
  return bank;
}

}  // namespace

GlyphBank bank_for_task(const ColorPlane& rgb, const GreyPlane& grey, nlohmann::json& task) {
  return bank_from(rgb, grey, task);
}

GlyphBank bank_for_task(const image::Image& rgb, const GreyPlane& grey, nlohmann::json& task) {
  return bank_from(rgb, grey, task);
}

std::optional<ColorPlane> _clone_segment(const ColorPlane& image, const GlyphBank& bank,
                                         const nlohmann::json& seg, std::string_view new_text,
                                         bool require_all) {
  const auto box = rect_from_json(seg.value("ink_bbox", nlohmann::json()));
  const std::u32string chars = glyph_bank::non_space_chars(new_text);
  if (!box || box->empty() || chars.empty()) return std::nullopt;
  const double h = box->height();
  if (require_all && !bank.missing(new_text, h).empty()) return std::nullopt;
  const std::string tag = string_member(seg, "_bank_tag");
  const std::optional<std::string> otag = tag.empty() ? std::nullopt : std::optional(tag);
  double swr = bank.swr_hint(otag);
  if (swr <= 0) swr = bank.swr_hint();
  // Glyphs carry their own colour: a glyph of another colour variant of the layout (a
  // black 「3」 for a red line) would be pasted in the wrong ink, so it is not cloned.
  if (const auto seg_ink = rgb_from(seg.value("ink", nlohmann::json()))) {
    for (char32_t ch : chars) {
      const glyph_bank::GlyphSample* s =
          bank.pick(ch, h, swr > 0 ? std::optional(swr) : std::nullopt);
      if (!s || (s->ink[0] <= 1 && s->ink[1] <= 1 && s->ink[2] <= 1)) continue;
      const double d =
          std::hypot(s->ink[0] - seg_ink->r, s->ink[1] - seg_ink->g, s->ink[2] - seg_ink->b);
      if (d > 90) return std::nullopt;
    }
  }
  double font_size = h;
  if (auto s = seg.find("size"); s != seg.end() && s->is_number() && s->get<double>() > 0)
    font_size = *s;
  const auto glyphs = glyphs_of(seg);
  auto target_of = [&](char32_t ch) {
    const std::string cls = char_class(ch);
    const double t = class_height(glyphs, cls);
    return t > 0 ? t : bank.height_hint(cls, 0.0, otag);
  };
  // Each missing character rendered once: sized to its class height and thickened.
  std::map<char32_t, std::optional<CoverageMap>> renders;
  std::map<char32_t, double> drawn_size;  // the size a punctuation mark was drawn at
  auto render_missing = [&](char32_t ch) -> const std::optional<CoverageMap>& {
    auto it = renders.find(ch);
    if (it != renders.end()) return it->second;
    std::optional<CoverageMap> r;
    double target = target_of(ch);
    double size = font_size;
    // Punctuation of the segment's face at the size of its letters or digits: its class
    // height mixes a full-height 「¥」 with a point, and a point sized to that came out as
    // a disc as tall as the digits.
    if (char_class(ch) == "punct") {
      for (const auto& [rc, rb] : glyphs) {
        const std::string rcls = char_class(rc);
        if (rcls != "digit" && rcls != "latin" && rcls != "cjk") continue;
        const double ref_h = class_height(glyphs, rcls);
        const std::string ref = u32_to_utf8(std::u32string(1, rc));
        for (int i = 0; i < 3 && ref_h > 0; ++i) {
          std::optional<CoverageMap> g;
          try {
            g = render_text_alpha(ref, segment_font(seg, rc), size, 8, segment_index(seg, rc));
          } catch (const std::exception&) {
            g.reset();
          }
          if (!g || g->height <= 0 || std::abs(g->height - ref_h) <= 0.04 * ref_h) break;
          size *= ref_h / g->height;
        }
        target = 0;  // drawn at that size, not stretched to a height
        drawn_size[ch] = size;
        break;
      }
    }
    const std::string one = u32_to_utf8(std::u32string(1, ch));
    for (int i = 0; i < 3; ++i) {
      try {
        r = render_text_alpha(one, segment_font(seg, ch), size, 8, segment_index(seg, ch));
      } catch (const std::exception&) {
        r.reset();
      }
      if (!r || target <= 0 || std::abs(r->height - target) <= 0.04 * target) break;
      size *= target / r->height;
    }
    if (r && target > 4) {
      *r = resize_alpha(*r, target / r->height);
      double ratio = bank.swr_hint(otag, char_class(ch));
      if (ratio <= 0) ratio = swr;
      if (ratio > 0) *r = thicken_alpha(*r, ratio);
    }
    return renders.emplace(ch, std::move(r)).first->second;
  };
  // Where a drawn punctuation mark stands: as high as the face sets it beside one of
  // the segment's letters or digits, that glyph's printed top being the reference (a
  // point on the baseline, a dash at mid-height; 「¥」's top would lift a point up).
  auto punct_top = [&](char32_t ch, const CoverageMap& drawn) -> std::optional<double> {
    if (char_class(ch) != "punct") return std::nullopt;
    for (const auto& [rc, rb] : glyphs) {
      const std::string rcls = char_class(rc);
      if (rcls != "digit" && rcls != "latin" && rcls != "cjk") continue;
      std::optional<CoverageMap> ref, both;
      const double size = drawn_size.count(ch) ? drawn_size.at(ch) : font_size;
      try {
        ref = render_text_alpha(u32_to_utf8(std::u32string(1, rc)), segment_font(seg, ch), size, 8,
                                segment_index(seg, ch));
        both = render_text_alpha(u32_to_utf8(std::u32string{rc, ch}), segment_font(seg, ch), size,
                                 8, segment_index(seg, ch));
      } catch (const std::exception&) {
        return std::nullopt;
      }
      if (!ref || !both || both->width <= drawn.width) return std::nullopt;
      auto first_row = [&](int x0, int x1) {
        for (int y = 0; y < both->height; ++y)
          for (int x = std::max(0, x0); x < std::min(both->width, x1); ++x)
            if (both->at(x, y) > 0.3f) return y;
        return -1;
      };
      const int ref_row = first_row(0, ref->width);
      const int mark_row = first_row(both->width - drawn.width, both->width);
      if (ref_row < 0 || mark_row < 0) return std::nullopt;
      return class_top(glyphs, rcls) + (mark_row - ref_row);
    }
    return std::nullopt;
  };
  glyph_bank::ComposeOptions opt;
  opt.scale = 1.0;
  opt.tag = otag;
  if (swr > 0) opt.swr = swr;
  opt.height_of = [&](const std::string& cls) { return class_height(glyphs, cls); };
  opt.measure = [&](char32_t ch) {
    const auto& r = render_missing(ch);
    return r ? double(r->width) : 0.0;
  };
  const std::string text = u32_to_utf8(chars);
  const glyph_bank::Composition comp = bank.compose(text, h, opt);
  if (!comp.strip) return std::nullopt;
  const auto& meta = comp.meta;
  const auto& cells = meta["cells"];

  // Anchors: the unchanged run next to the change keeps its printed place.
  std::vector<std::pair<size_t, size_t>> anchors;  // (old glyph, new cell)
  const size_t no = glyphs.size(), nn = chars.size();
  size_t p = 0;
  while (p < no && p < nn && glyphs[p].first == chars[p]) ++p;
  size_t s = 0;
  while (s < no - p && s < nn - p && glyphs[no - 1 - s].first == chars[nn - 1 - s]) ++s;
  size_t next = 0;
  if (s >= p && s > 0) {
    for (size_t i = 0; i < s; ++i) anchors.emplace_back(no - s + i, nn - s + i);
    next = 0;
  } else if (p > 0) {
    for (size_t i = 0; i < p; ++i) anchors.emplace_back(i, i);
    next = p - 1;
  }
  double dx;
  std::optional<int> dy;
  if (!anchors.empty() && cells.size() == nn) {
    const auto [gi, ci] = anchors[next];
    dx = glyphs[gi].second.x0 - cells[ci]["x0"].get<double>();
    std::vector<float> offs;
    for (const auto& [g, c] : anchors)
      if (cells[c]["top"].is_number())
        offs.push_back(float(glyphs[g].second.y0 - cells[c]["top"].get<double>()));
    if (!offs.empty()) dy = int(round_half_even(median(offs)));
  } else {
    double x0 = meta["x0"].get<double>(), x1 = meta["x1"].get<double>();
    if (x1 == 0) x1 = box->width();
    dx = (box->x0 + box->x1) / 2.0 - (x0 + x1) / 2.0;
  }
  if (!dy) {
    // Without unchanged neighbours the strip's glyphs sit where the old ones sat: the
    // same statistic on both sides (median top of the non-punctuation glyphs), since a
    // round digit overshoots a flat one and a point sits low.
    std::vector<float> old_tops, new_tops;
    for (const auto& [ch, b] : glyphs)
      if (char_class(ch) != "punct") old_tops.push_back(float(b.y0));
    for (const auto& cell : cells) {
      const std::u32string ch = utf8_to_u32(cell.value("ch", ""));
      if (ch.size() == 1 && char_class(ch[0]) != "punct" && cell["top"].is_number())
        new_tops.push_back(cell["top"].get<float>());
    }
    dy = !old_tops.empty() && !new_tops.empty()
             ? int(round_half_even(median(old_tops) - median(new_tops)))
             : int(round_half_even(box->y0 - meta["top"].get<double>()));
  }
  ColorPlane out = paste_premult(image, *comp.strip, int(round_half_even(dx)), *dy);

  Rgb ink{0, 0, 0};
  if (auto i = rgb_from(seg.value("ink", nlohmann::json()))) {
    ink = *i;
  } else if (auto hint = bank.ink_hint(std::nullopt, otag); hint || (hint = bank.ink_hint())) {
    ink = Rgb{int((*hint)[0]), int((*hint)[1]), int((*hint)[2])};
  }
  for (const auto& slot : comp.slots) {
    const auto& r = render_missing(slot.ch);
    if (!r) continue;
    const int left = int(round_half_even(dx + slot.x + (slot.w - r->width) / 2.0));
    double top = class_top(glyphs, char_class(slot.ch));
    if (const auto placed = punct_top(slot.ch, *r)) top = *placed;
    if (top == 0) top = *dy + meta["top"].get<double>();
    out = composite_text(out, *r, ink_array(ink), left, int(round_half_even(top)));
  }
  return out;
}

SpanEdit _apply_span_edit(const ColorPlane& image, const GreyPlane& grey, const GlyphBank& bank,
                          nlohmann::json& seg, std::string_view new_part,
                          std::optional<Polarity> polarity, bool allow_clone,
                          const BrandFaces& faces, const std::vector<Rect>& others) {
  SpanEdit none;
  const auto glyphs = glyphs_of(seg);
  ChangeWindow w = _common_window(string_member(seg, "text"), new_part);
  const std::u32string new_chars = glyph_bank::non_space_chars(new_part);
  if (glyphs.empty() || w.p < 0 || w.p >= w.old_end || w.old_end > int(glyphs.size()) ||
      w.new_end <= w.p)
    return none;
  // A longer number whose last digits are unchanged ("¥99" to "¥129" keeps the final
  // "9") would be drawn over the digits it pushes aside: the rest of the number joins the
  // change so that it is laid out again as a whole.
  if (w.new_end - w.p > w.old_end - w.p) {
    auto numeric = [](char32_t c) { return c == U'.' || (c >= U'0' && c <= U'9'); };
    while (w.old_end < int(glyphs.size()) && w.new_end < int(new_chars.size()) &&
           numeric(glyphs[size_t(w.old_end)].first) &&
           glyphs[size_t(w.old_end)].first == new_chars[size_t(w.new_end)]) {
      ++w.old_end;
      ++w.new_end;
    }
  }
  const std::u32string new_span = new_chars.substr(size_t(w.p), size_t(w.new_end - w.p));
  const std::string new_text = u32_to_utf8(new_span);
  std::vector<GlyphPair> span(glyphs.begin() + w.p, glyphs.begin() + w.old_end);
  std::vector<Rect> keep, erase;
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (int(i) >= w.p && int(i) < w.old_end)
      erase.push_back(glyphs[i].second);
    else
      keep.push_back(glyphs[i].second);
  }
  const Rect span_box = union_of(erase);
  const Rgb ink = rgb_from(seg.value("ink", nlohmann::json())).value_or(Rgb{0, 0, 0});

  // A longer number in the brand's faces, at its natural width: into the digits' own
  // slot (up to the next other character) when it fits there, else the rest of the line
  // is moved for it below; only when that finds no room is the capsule's line laid out
  // again, or the edit left out with the room it needed.
  std::optional<nlohmann::json> brand_room;
  auto latin = faces.find("latin");
  if (allow_clone && latin != faces.end() && !latin->second.empty()) {
    const auto r = _render_face_best(latin->second, new_text, span, grey, polarity, grey.width);
    if (r && r->width > span_box.width() + 2) {
      std::optional<int> limit;
      for (size_t i = size_t(w.old_end); i < glyphs.size(); ++i) {
        const char32_t c = glyphs[i].first;
        if (std::u32string_view(U"0123456789.").find(c) != std::u32string_view::npos) continue;
        limit = std::min(limit.value_or(INT32_MAX), glyphs[i].second.x0);
      }
      const int slot = limit.value_or(span_box.x1 - 1 + 14) - span_box.x0;
      if (r->width > slot) {
        const nlohmann::json room = {
            {"reason", NO_ROOM_REASON}, {"need_px", r->width}, {"slot_px", slot}};
        // Nothing after the number to move aside: only the capsule's own re-layout can help.
        if (size_t(w.old_end) >= glyphs.size()) {
          if (auto re = _reflow_capsule_line(image, grey, seg, new_part, ink, polarity, faces)) {
            seg["_reflowed"] = true;
            return {SpanEdit::Kind::kImage, std::move(*re), false, {}, {}, true, false};
          }
          seg["_no_room"] = room;
          return {SpanEdit::Kind::kNoRoom, {}, false, room, {}, false, false};
        }
        brand_room = room;
      } else {
        for (auto& b : erase) {
          b.x0 = span_box.x0;
          b.x1 = std::max(span_box.x1, span_box.x0 + r->width);
        }
      }
    }
  }

  // The line's other segments keep their ink too: the padded erase box may reach them.
  std::vector<Rect> protect = keep;
  protect.insert(protect.end(), others.begin(), others.end());
  const RoomContext ctx{image, grey, polarity, glyphs, w.p, w.old_end, erase, others};
  Mask kept;
  const ColorPlane ground = erased_ground(ctx, erase, protect, &kept);
  std::vector<Rect> all = erase;
  all.insert(all.end(), protect.begin(), protect.end());
  const ColorPlane work = erased_ground(ctx, all, {}, nullptr);

  nlohmann::json sub = seg;
  std::u32string old_span;
  for (const auto& g : span) old_span.push_back(g.first);
  sub["glyphs"] = detail::glyphs_json(span);
  sub["text"] = u32_to_utf8(old_span);
  sub["ink_bbox"] = rect_json(hull(span.front().second, span.back().second));

  SpanEdit e;
  e.kind = SpanEdit::Kind::kImage;
  if (allow_clone && bank.size() > 0) {
    if (auto c = _clone_segment(work, bank, sub, new_text, true)) {
      e.image = std::move(*c);
      e.cloned = true;
    }
  }
  if (e.image.empty() && allow_clone && !faces.empty()) {
    if (auto b = _brand_render_span(work, grey, span, new_text, ink, polarity, faces)) {
      const auto& list = faces.count("latin") ? faces.at("latin") : faces.begin()->second;
      e.image = std::move(*b);
      e.face = list.empty() ? std::string() : list.front().path;
    }
  }
  // Drawn in the segment's fonts: the weight among its candidates and their families
  // whose stroke matches the printed glyphs, at their printed height (a face the user
  // picked is drawn as picked). Only when the new characters are of the kinds printed,
  // so that the printed height applies to them.
  const bool manual = seg.value("font_manual", false) == true;
  auto kind = [](char32_t ch) { return char_class(ch) == "cjk" ? 'c' : ch == U'.' ? '.' : 'l'; };
  std::set<char> old_kinds, new_kinds;
  for (const auto& g : span) old_kinds.insert(kind(g.first));
  for (char32_t ch : new_span) new_kinds.insert(kind(ch));
  old_kinds.erase('.');
  new_kinds.erase('.');
  if (e.image.empty() && !manual && new_kinds.size() == 1 && old_kinds == new_kinds) {
    const std::vector<BrandFace> own = drawing_faces(sub, new_span.front());
    const BrandFace* used = nullptr;
    // Laid out at its natural width (the room for it is made below), never squeezed into
    // the old span's.
    if (auto r = _render_face_best(own, new_text, span, grey, polarity, grey.width, &used);
        r && used) {
      std::vector<float> tops;
      for (const auto& [ch, b] : span)
        if (ch != U'.') tops.push_back(float(b.y0));
      const Rect u = union_of(erase);
      const int left = int(round_half_even((u.x0 + u.x1) / 2.0 - r->width / 2.0));
      const int top = tops.empty() ? u.y0 : int(median(tops));
      e.image = composite_text(work, *r, ink_array(ink), left, top);
      e.face = used->path;
    }
  }
  if (e.image.empty()) {
    double size = 20;
    if (auto s = seg.find("size"); s != seg.end() && s->is_number()) size = *s;
    sub["size"] = _fit_size_to_segment(sub, new_text, size);
    auto r = render_segment(new_text, sub);
    if (!r) return none;
    if (bank.size() > 0) {
      const std::string tag = string_member(seg, "_bank_tag");
      const std::optional<std::string> otag = tag.empty() ? std::nullopt : std::optional(tag);
      const double ratio = bank.swr_hint(otag, char_class(new_span.front()));
      if (ratio > 0) *r = thicken_alpha(*r, ratio);
    }
    const Rect u = union_of(erase);
    const int left = int(round_half_even((u.x0 + u.x1) / 2.0 - r->width / 2.0));
    e.image = composite_text(work, *r, ink_array(ink), left, u.y0);
    e.face = segment_font(sub, new_span.front());
  }
  // The new characters' ink height against the old ones' when they are of the same kinds
  // (digits for digits, Han for Han): a size far off is drawn but flagged.
  if (old_kinds == new_kinds && !new_kinds.empty()) {
    int top = work.height, bottom = -1, old_top = work.height, old_bottom = -1;
    for (int y = 0; y < work.height; ++y)
      for (int x = 0; x < work.width; ++x) {
        float d = 0;
        for (int k = 0; k < 3; ++k)
          d = std::max(d, std::abs(e.image.px(x, y)[k] - work.px(x, y)[k]));
        if (d > 40) top = std::min(top, y), bottom = std::max(bottom, y);
      }
    for (const auto& [ch, b] : span)
      if (ch != U'.')
        old_top = std::min(old_top, b.y0), old_bottom = std::max(old_bottom, b.y1 - 1);
    const int nh = bottom - top + 1, oh = old_bottom - old_top + 1;
    if (bottom >= 0 && old_bottom >= 0 && std::abs(nh - oh) > std::max(2, oh / 8))
      e.size_off = true;
  }
  e = make_room(ctx, ground, work, kept, std::move(e));
  if (e.kind == SpanEdit::Kind::kNoRoom && brand_room) {
    if (auto re = _reflow_capsule_line(image, grey, seg, new_part, ink, polarity, faces)) {
      seg["_reflowed"] = true;
      return {SpanEdit::Kind::kImage, std::move(*re), false, {}, {}, true, false};
    }
    e.room = *brand_room;
  }
  if (e.kind == SpanEdit::Kind::kNoRoom) seg["_no_room"] = e.room;
  if (e.relaid) seg["_reflowed"] = true;
  return e;
}

}  // namespace app::batch_edit
