#include "app/glyph_bank/glyph_bank.h"

#include <algorithm>
#include <cmath>

#include "app/glyph_bank/glyph_slicing.h"
#include "app/text_toolkit/background.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/char_class.h"
#include "app/text_toolkit/rendering.h"
#include "app/text_toolkit/stats.h"

namespace app::glyph_bank {

using namespace text_toolkit;

namespace {

Mask crop_mask(const Mask& m, const Rect& r) {
  Mask out(r.width(), r.height());
  for (int y = 0; y < r.height(); ++y) {
    for (int x = 0; x < r.width(); ++x) out.set(x, y, m.at(r.x0 + x, r.y0 + y));
  }
  return out;
}

struct NeutralSplit {
  std::vector<Rect> boxes;  // image coordinates
  Mask hint;                // local coordinates of the crop
};

// Light neutral text on a coloured ground, where coverage-based splitting fails: column
// runs of the neutral-light mask inside the ink box, dilated up to twice until the run
// count equals the character count. `sub` covers `rect`.
std::optional<NeutralSplit> neutral_light_split(const ColorPlane& sub, const Rect& rect,
                                                const Rect& ink_box, int want) {
  const Mask m = neutral_light_mask(sub);
  const Rect win = intersect(
      Rect{ink_box.x0 - rect.x0, ink_box.y0 - rect.y0, ink_box.x1 - rect.x0, ink_box.y1 - rect.y0},
      Rect{0, 0, sub.width, sub.height});
  if (win.empty()) return std::nullopt;
  Mask window(m.width, m.height);
  for (int y = win.y0; y < win.y1; ++y) {
    for (int x = win.x0; x < win.x1; ++x) window.set(x, y, m.at(x, y));
  }
  if (window.count() < 20) return std::nullopt;

  for (int grow = 0; grow <= 2; ++grow) {
    const Mask work = grow == 0 ? window : dilate(window, 3, grow);
    std::vector<std::pair<int, int>> runs;
    int start = -1;
    for (int x = 0; x <= work.width; ++x) {
      bool any = false;
      if (x < work.width) {
        for (int y = 0; y < work.height && !any; ++y) any = work.at(x, y);
      }
      if (any && start < 0) start = x;
      if (!any && start >= 0) {
        if (x - start >= 2) runs.emplace_back(start, x);
        start = -1;
      }
    }
    while (int(runs.size()) > want && runs.size() > 1) {
      size_t best = 0;
      for (size_t i = 1; i + 1 < runs.size(); ++i) {
        if (runs[i + 1].first - runs[i].first < runs[best + 1].first - runs[best].first) best = i;
      }
      runs[best].second = runs[best + 1].second;
      runs.erase(runs.begin() + long(best) + 1);
    }
    if (int(runs.size()) != want) continue;
    NeutralSplit out;
    for (auto [c0, c1] : runs) {
      int top = -1, bottom = -1;
      for (int y = 0; y < window.height; ++y) {
        for (int x = c0; x < c1; ++x) {
          if (!window.at(x, y)) continue;
          if (top < 0) top = y;
          bottom = y;
          break;
        }
      }
      if (top < 0) continue;
      out.boxes.push_back(Rect{rect.x0 + c0, rect.y0 + top, rect.x0 + c1, rect.y0 + bottom + 1});
    }
    if (int(out.boxes.size()) != want) return std::nullopt;
    out.hint = window;
    return out;
  }
  return std::nullopt;
}

double median_of(const std::vector<double>& v) {
  return median(std::vector<float>(v.begin(), v.end()));
}

}  // namespace

int GlyphBank::harvest(const ColorPlane& rgb, const GreyPlane& grey, const Rect& ink_box,
                       std::string_view text, std::optional<Polarity> polarity,
                       const std::string& src, const std::string& tag) {
  if (non_space_chars(text).empty()) return 0;
  const Rect rect = _pad_rect(ink_box, 4, {rgb.width, rgb.height});
  return harvest_in(crop(rgb, rect), rect, {rgb.width, rgb.height}, grey, ink_box, text, polarity,
                    src, tag);
}

int GlyphBank::harvest(const image::Image& rgb, const GreyPlane& grey, const Rect& ink_box,
                       std::string_view text, std::optional<Polarity> polarity,
                       const std::string& src, const std::string& tag) {
  if (non_space_chars(text).empty()) return 0;
  const Rect rect = _pad_rect(ink_box, 4, {rgb.width, rgb.height});
  if (rect.empty()) return 0;
  return harvest_in(to_color_plane(image::crop(rgb, rect.x0, rect.y0, rect.x1, rect.y1)), rect,
                    {rgb.width, rgb.height}, grey, ink_box, text, polarity, src, tag);
}

int GlyphBank::harvest_in(const ColorPlane& sub, const Rect& rect, std::pair<int, int> canvas,
                          const GreyPlane& grey, const Rect& ink_box, std::string_view text,
                          std::optional<Polarity> polarity, const std::string& src,
                          const std::string& tag) {
  const std::u32string chars = non_space_chars(text);
  if (sub.empty()) return 0;

  const PlacedCoverage cov = ink_alpha(grey, rect, 0.1, polarity);
  Mask ink(sub.width, sub.height);
  for (int y = 0; y < cov.alpha.height; ++y) {
    for (int x = 0; x < cov.alpha.width; ++x) {
      const int lx = cov.ox - rect.x0 + x, ly = cov.oy - rect.y0 + y;
      if (lx >= 0 && ly >= 0 && lx < ink.width && ly < ink.height && cov.alpha.at(x, y) > 0.16f) {
        ink.set(lx, ly, true);
      }
    }
  }
  const ColorPlane ground = estimate_bg_rgb(sub, ink);

  std::vector<Rect> boxes = _split_glyphs_in_box(grey, ink_box, polarity, int(chars.size()));
  std::optional<Mask> hint;
  if (boxes.size() != chars.size()) {
    if (auto split = neutral_light_split(sub, rect, ink_box, int(chars.size()))) {
      boxes = std::move(split->boxes);
      hint = std::move(split->hint);
    }
  }
  const auto aligned = _align_glyphs(text, boxes, ink_box);
  if (!aligned) return 0;

  const double line_h = ink_box.height();
  std::vector<double> box_heights;
  std::vector<Rect> added_patches;
  int added = 0;
  for (size_t i = 0; i < aligned->size(); ++i) {
    const auto& [ch, box] = (*aligned)[i];
    box_heights.push_back(box.height());
    const double advance =
        i + 1 < aligned->size() ? (*aligned)[i + 1].second.x0 - box.x0 : box.width();
    const Rect patch = intersect(_pad_rect(box, 2, canvas), rect);
    if (patch.width() < 2 || patch.height() < 2) continue;
    const Rect local{patch.x0 - rect.x0, patch.y0 - rect.y0, patch.x1 - rect.x0,
                     patch.y1 - rect.y0};
    const ColorPlane px = crop(sub, local);
    PremultOptions opts;
    if (hint && hint->width >= local.x1 && hint->height >= local.y1) {
      opts.mask_hint = crop_mask(*hint, local);
    }
    PremultPatch cut = glyph_premult(px, crop(ground, local), opts);
    const float peak =
        cut.mask.data.empty() ? 0.f : *std::max_element(cut.mask.data.begin(), cut.mask.data.end());
    if (peak < 0.4f || cut.core.count() < 6) continue;
    add(make_sample(ch, std::move(cut.patch), std::move(cut.mask), std::move(cut.core), &px, src,
                    line_h >= 8 ? advance / line_h : 0.0, box.y0 - ink_box.y0, line_h, tag));
    added_patches.push_back(patch);
    ++added;
  }

  const double mh = median_of(box_heights);
  if (mh >= 8 && added >= 2) {
    std::vector<double> gaps;
    for (size_t i = 0; i + 1 < added_patches.size(); ++i) {
      const double g = added_patches[i + 1].x0 - added_patches[i].x1;
      if (g >= -2 && g <= mh) gaps.push_back(g);
    }
    if (!gaps.empty()) {
      const double t = median_of(gaps) / mh;
      tracking_.push_back(t);
      if (!tag.empty()) tag_tracking_[tag].push_back(t);
    }
  }
  return added;
}

void GlyphBank::add(GlyphSample sample) { samples_[sample.ch].push_back(std::move(sample)); }

size_t GlyphBank::size() const {
  size_t n = 0;
  for (const auto& [ch, list] : samples_) n += list.size();
  return n;
}

std::u32string GlyphBank::chars() const {
  std::u32string out;
  for (const auto& [ch, list] : samples_) {
    if (!list.empty()) out.push_back(ch);
  }
  return out;
}

const std::vector<GlyphSample>* GlyphBank::samples(char32_t ch) const {
  auto it = samples_.find(ch);
  return it == samples_.end() || it->second.empty() ? nullptr : &it->second;
}

std::u32string GlyphBank::missing(std::string_view text, double) const {
  std::u32string out;
  for (char32_t ch : non_space_chars(text)) {
    if (!samples(ch) && out.find(ch) == std::u32string::npos) out.push_back(ch);
  }
  return out;
}

const GlyphSample* GlyphBank::pick(char32_t ch, double height, std::optional<double> swr) const {
  const auto* list = samples(ch);
  if (!list) return nullptr;
  const GlyphSample* best = nullptr;
  if (height <= 0 && !swr) {
    for (const auto& s : *list) {
      if (!best || s.h > best->h) best = &s;
    }
    return best;
  }
  double best_score = 0;
  for (const auto& s : *list) {
    const double dh = height > 0 ? std::abs(s.h - height) / std::max(height, 1.0) : 0.0;
    const double ds = swr && s.swr != 0 ? std::abs(s.swr - *swr) / std::max(*swr, 0.001) : 0.0;
    const double score = dh + 0.6 * ds;
    if (!best || score < best_score) {
      best = &s;
      best_score = score;
    }
  }
  return best;
}

double GlyphBank::tracking_norm(double fallback, const std::optional<std::string>& tag) const {
  if (tag) {
    auto it = tag_tracking_.find(*tag);
    if (it != tag_tracking_.end() && !it->second.empty()) return median_of(it->second);
  }
  return tracking_.empty() ? fallback : median_of(tracking_);
}

std::optional<std::array<double, 3>> GlyphBank::ink_hint(
    const std::optional<std::u32string>& chars, const std::optional<std::string>& tag) const {
  std::array<std::vector<float>, 3> v;
  for (const auto& [ch, list] : samples_) {
    if (chars && chars->find(ch) == std::u32string::npos) continue;
    for (const auto& s : list) {
      if (tag && s.tag != *tag) continue;
      if (std::max({s.ink[0], s.ink[1], s.ink[2]}) <= 1.0) continue;
      for (int c = 0; c < 3; ++c) v[c].push_back(float(s.ink[c]));
    }
  }
  if (v[0].empty()) return std::nullopt;
  return std::array<double, 3>{median(v[0]), median(v[1]), median(v[2])};
}

double GlyphBank::height_hint(const std::optional<std::string>& cls, double fallback,
                              const std::optional<std::string>& tag) const {
  std::vector<double> v;
  for (const auto& [ch, list] : samples_) {
    if (cls && char_class(ch) != *cls) continue;
    for (const auto& s : list) {
      if (!tag || s.tag == *tag) v.push_back(s.h);
    }
  }
  if (!v.empty()) return median_of(v);
  if (tag) return height_hint(cls, fallback, std::nullopt);
  if (cls) return height_hint(std::nullopt, fallback, std::nullopt);
  return fallback;
}

double GlyphBank::swr_hint(const std::optional<std::string>& tag,
                           const std::optional<std::string>& cls) const {
  std::vector<double> v;
  for (const auto& [ch, list] : samples_) {
    if (cls && char_class(ch) != *cls) continue;
    for (const auto& s : list) {
      if ((!tag || s.tag == *tag) && s.swr > 0) v.push_back(s.swr);
    }
  }
  if (!v.empty()) return median_of(v);
  if (cls) return swr_hint(tag, std::nullopt);
  if (tag) return swr_hint(std::nullopt, std::nullopt);
  return 0.0;
}

}  // namespace app::glyph_bank
