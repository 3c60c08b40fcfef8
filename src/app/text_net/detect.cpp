// Line detection on the network: the input tensor, the regions of its probability map,
// each region's box narrowed to the ink it holds and split where it holds two lines,
// then glyph columns as the classical detector gives them.
#include <algorithm>
#include <cmath>

#include "app/image/image.h"
#include "app/text_net/detail/networks.h"
#include "app/text_net/text_net.h"
#include "app/text_toolkit/bitmap_cv.h"

namespace app::text_net {

using namespace text_toolkit;

namespace detail {

DetectionInput detection_input(const image::Image& img, int limit) {
  image::Image converted;
  if (img.channels != 3) converted = image::to_rgb(img);
  const image::Image& rgb = img.channels == 3 ? img : converted;
  const int longer = std::max(rgb.width, rgb.height);
  const double ratio = longer > limit ? double(limit) / longer : 1.0;
  auto side = [&](int v) { return std::max(32, int(std::lround(v * ratio / 32.0)) * 32); };
  DetectionInput in;
  in.width = side(rgb.width);
  in.height = side(rgb.height);
  in.sx = double(rgb.width) / in.width;
  in.sy = double(rgb.height) / in.height;
  const image::Image small = image::resize(rgb, in.width, in.height, image::Filter::kBilinear);
  constexpr double kMean[3] = {0.485, 0.456, 0.406};
  constexpr double kStd[3] = {0.229, 0.224, 0.225};
  float table[3][256];
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v) table[c][v] = float((v / 255.0 - kMean[c]) / kStd[c]);
  }
  const size_t plane = size_t(in.width) * in.height;
  in.tensor.resize(plane * 3);
  const uint8_t* p = small.pixels.data();
  for (size_t i = 0; i < plane; ++i, p += 3) {
    in.tensor[i] = table[0][p[2]];  // B
    in.tensor[plane + i] = table[1][p[1]];
    in.tensor[2 * plane + i] = table[2][p[0]];
  }
  return in;
}

std::vector<ScoredBox> boxes_from_probability(const std::vector<float>& prob, int width, int height,
                                              const PostProcess& p) {
  std::vector<ScoredBox> out;
  if (width <= 0 || height <= 0 || prob.size() != size_t(width) * height) return out;
  Mask mask(width, height);
  for (size_t i = 0; i < prob.size(); ++i) mask.data[i] = prob[i] > p.threshold;
  const ComponentMap map = components_with_map(mask, 1);
  if (map.components.empty()) return out;
  int32_t top_label = 0;
  for (const Component& c : map.components) top_label = std::max(top_label, c.label);
  std::vector<double> sums(size_t(top_label) + 1, 0.0);
  for (size_t i = 0; i < prob.size(); ++i) {
    if (const int32_t l = map.labels.data[i]) sums[l] += prob[i];
  }
  for (const Component& c : map.components) {
    const int w = c.bbox.width(), h = c.bbox.height();
    if (std::min(w, h) < p.min_side) continue;
    const double score = sums[c.label] / double(c.pixels);
    if (score < p.box_threshold) continue;
    // The network marks a shrunk core of each text region; grow it back by the offset
    // that shrank it (area * ratio / perimeter of the core's box).
    const double d = double(w) * h * p.unclip_ratio / (2.0 * (w + h));
    const int g = int(std::lround(d));
    out.push_back(
        {Rect{c.bbox.x0 - g, c.bbox.y0 - g, c.bbox.x1 + g, c.bbox.y1 + g}, c.bbox, score});
  }
  return out;
}

}  // namespace detail

namespace {

constexpr float kInk = 0.35f;  // coverage that counts as ink when narrowing a box
// How far around the network's core (times its height) the ink is looked for. Tuned on
// the card corpus: 0.4 cuts tall glyphs, 0.6 and 0.9 find 98.8 and 98.9 % of the lines.
constexpr double kCoreGrowth = 0.9;

// Which sides of a coverage map are the edge of the search (a band cut from the search
// region keeps its left and right edges; its top and bottom are the ink's own rows
// unless the ink ran to the search's edge).
struct Rim {
  bool top = true, bottom = true;
};

// The ink box of the text in `cov` (a grown region of the network): the ink components
// that reach the region's core, then those lying within the rows and columns they span
// (plus a third of their height above and below and 0.6 of it at the sides: dots,
// accents, strokes apart from the core). Ink at the region's rim is left out unless it
// stands close beside the text within its rows (a capsule's edge, the ground around it,
// a taller neighbour are not).
std::optional<Rect> ink_extent(const PlacedCoverage& cov, const Rect& core, const Rim& rim) {
  const CoverageMap& a = cov.alpha;
  if (a.empty()) return std::nullopt;
  const ComponentMap map = components_with_map(threshold_mask(a, kInk), 2);
  const Rect local_core =
      intersect(Rect{core.x0 - cov.ox, core.y0 - cov.oy, core.x1 - cov.ox, core.y1 - cov.oy},
                Rect{0, 0, a.width, a.height});
  // Components with pixels in the core, not merely a box across it: the ground around a
  // tight capsule is one ring whose box holds the whole text.
  std::vector<char> in_core;
  for (int y = local_core.y0; y < local_core.y1; ++y) {
    const int32_t* row = map.labels.data.data() + size_t(y) * map.labels.width;
    for (int x = local_core.x0; x < local_core.x1; ++x) {
      if (const int32_t l = row[x]) {
        if (size_t(l) >= in_core.size()) in_core.resize(size_t(l) + 1, 0);
        in_core[size_t(l)] = 1;
      }
    }
  }
  std::optional<Rect> ext;
  for (const Component& c : map.components) {
    if (size_t(c.label) >= in_core.size() || !in_core[size_t(c.label)]) continue;
    ext = ext ? hull(*ext, c.bbox) : c.bbox;
  }
  if (!ext) return std::nullopt;
  // The core stops short of the text by about the same amount on every side.
  const int spare = ext->height() / 3;
  const int side = int(0.6 * ext->height());
  const Rect reach{ext->x0 - side, ext->y0 - spare, ext->x1 + side, ext->y1 + spare};
  const Rect core_ext = *ext;
  const int close = std::max(2, int(0.2 * core_ext.height()));
  for (const Component& c : map.components) {
    const Rect& b = c.bbox;
    const bool at_rim =
        b.x0 == 0 || b.x1 == a.width || (rim.top && b.y0 == 0) || (rim.bottom && b.y1 == a.height);
    // A part at the rim is a glyph the region cut (the caller widens the search for it)
    // only when it stands close beside the text, within its rows. The ground outside a
    // tight capsule also reaches the rim within the text's rows, but lies above or below
    // the text, around it, or apart from it by the capsule's padding.
    const bool beside = (b.x1 <= core_ext.x0 && core_ext.x0 - b.x1 <= close) ||
                        (b.x0 >= core_ext.x1 && b.x0 - core_ext.x1 <= close);
    const bool within_rows = b.y0 >= reach.y0 && b.y1 <= reach.y1;
    if ((at_rim && !(beside && within_rows)) || intersect(b, core_ext) == b) continue;
    if (b.x0 >= reach.x0 && b.x1 <= reach.x1 && b.y0 >= reach.y0 && b.y1 <= reach.y1) {
      ext = hull(*ext, b);
    }
  }
  return Rect{cov.ox + ext->x0, cov.oy + ext->y0, cov.ox + ext->x1, cov.oy + ext->y1};
}

// Rows [start, end) of `box` (image coordinates) holding ink, split where a band of empty
// rows separates two parts that are each a real line (at least 8 rows and 30 % of the box).
std::vector<std::pair<int, int>> line_bands(const GreyPlane& grey, const Rect& box, Polarity pol) {
  const PlacedCoverage cov = ink_alpha(grey, box, 0.1, pol);
  std::vector<std::pair<int, int>> bands;
  if (cov.alpha.empty()) return bands;
  const CoverageMap& a = cov.alpha;
  int start = -1;
  for (int y = 0; y <= a.height; ++y) {
    int n = 0;
    if (y < a.height) {
      const float* r = a.row(y);
      for (int x = 0; x < a.width; ++x) n += r[x] > kInk;
    }
    if (n >= 2 && start < 0) start = y;
    if (n < 2 && start >= 0) {
      bands.push_back({cov.oy + start, cov.oy + y});
      start = -1;
    }
  }
  // Join bands separated by small gaps until every part is line-sized.
  const int total = box.height();
  const int min_part = std::max(8, int(0.3 * total));
  std::vector<std::pair<int, int>> merged;
  for (const auto& b : bands) {
    if (!merged.empty()) {
      const auto& last = merged.back();
      const bool small_gap = b.first - last.second < std::max(2, int(0.1 * total));
      if (small_gap || last.second - last.first < min_part || b.second - b.first < min_part) {
        merged.back().second = b.second;
        continue;
      }
    }
    merged.push_back(b);
  }
  // A trailing part too small to be a line joins the one above it.
  while (merged.size() > 1 && merged.back().second - merged.back().first < min_part) {
    const int end = merged.back().second;
    merged.pop_back();
    merged.back().second = end;
  }
  return merged;
}

struct Line {
  Rect ink;
  Polarity pol;
};

// The lines of `box` measured near the network's core (grown by `growth` times its
// height), where the ground is the text's own: the grown box may reach past a tight
// capsule onto the card. `near` is where they were looked for.
std::vector<Line> lines_near(const GreyPlane& grey, const Rect& box, const Rect& core,
                             double growth, Rect& near) {
  const int grow = std::max(2, int(std::lround(growth * core.height())));
  near = intersect(box, Rect{core.x0 - grow, core.y0 - grow, core.x1 + grow, core.y1 + grow});
  if (near.empty()) return {};
  // Each line with the share of its box that is ink.
  auto measure = [&](Polarity pol, double& fullest) {
    std::vector<Line> lines;
    fullest = 0;
    for (const auto& [top, bottom] : line_bands(grey, near, pol)) {
      const Rect band{near.x0, top, near.x1, bottom};
      const Rect band_core = intersect(core, band);
      const Rim rim{top <= near.y0, bottom >= near.y1};
      const PlacedCoverage cov = ink_alpha(grey, band, 0.1, pol);
      const auto ink = ink_extent(cov, band_core.empty() ? band : band_core, rim);
      if (!ink || ink->height() < 4 || ink->width() < 3) continue;
      long long n = 0;
      for (int y = ink->y0; y < ink->y1; ++y) {
        const float* row = cov.alpha.row(y - cov.oy);
        for (int x = ink->x0; x < ink->x1; ++x) n += row[x - cov.ox] > kInk;
      }
      fullest = std::max(fullest, double(n) / double(ink->area()));
      lines.push_back({*ink, pol});
    }
    return lines;
  };
  // The search region's polarity is the card's where a tight capsule leaves more card than
  // capsule in it: the capsule is then taken for ink and its box is mostly ink, which text
  // never is. The other polarity is tried then.
  constexpr double kMostlyInk = 0.7;
  const Polarity pol = detect_ink_polarity(image::crop(grey, near.x0, near.y0, near.x1, near.y1));
  double fullest = 0;
  std::vector<Line> out = measure(pol, fullest);
  if (fullest > kMostlyInk) {
    double other_fullest = 0;
    std::vector<Line> other =
        measure(pol == Polarity::kDark ? Polarity::kLight : Polarity::kDark, other_fullest);
    if (!other.empty() && other_fullest <= kMostlyInk) out = std::move(other);
  }
  return out;
}

// Whether some line's ink reaches a side of `near` that a wider search could move.
bool runs_into_edge(const std::vector<Line>& lines, const Rect& near, const Rect& box) {
  for (const Line& l : lines) {
    if ((l.ink.x0 <= near.x0 + 1 && near.x0 > box.x0) ||
        (l.ink.y0 <= near.y0 + 1 && near.y0 > box.y0) ||
        (l.ink.x1 >= near.x1 - 1 && near.x1 < box.x1) ||
        (l.ink.y1 >= near.y1 - 1 && near.y1 < box.y1))
      return true;
  }
  return false;
}

// Whether `more` holds the same lines as `found`, each at most a third taller and wider
// by at most its height.
bool same_text_grown(const std::vector<Line>& found, const std::vector<Line>& more) {
  if (more.size() != found.size()) return false;
  for (size_t i = 0; i < found.size(); ++i) {
    const Rect& a = found[i].ink;
    const Rect& b = more[i].ink;
    if (b.height() > 1.34 * a.height() + 2 || b.width() > a.width() + a.height()) return false;
  }
  return true;
}

TextBlock block_of(const GreyPlane& grey, const Rect& ink, Polarity pol, const Rect& bounds) {
  TextBlock b;
  // About 2 pixels outside the ink, as the classical detector's dilation leaves it.
  b.bbox = intersect(Rect{ink.x0 - 2, ink.y0 - 2, ink.x1 + 2, ink.y1 + 2}, bounds);
  const PlacedCoverage cov = ink_alpha(grey, b.bbox, 0.1, pol);
  for (const auto& [gs, ge] : split_glyph_columns(cov.alpha, 1, 0.25)) {
    b.glyphs.push_back(Rect{cov.ox + gs, b.bbox.y0, cov.ox + ge, b.bbox.y1});
  }
  return b;
}

double covered(const Rect& a, const Rect& b) {
  const Rect i = intersect(a, b);
  return i.empty() ? 0.0 : double(i.area()) / double(std::max<long long>(1, a.area()));
}

// `b` continues `a` on its right: a gap of at most 0.9 of the lower run's height (or any
// overlap, where a box took in the start of its neighbour), and the lower run inside the
// taller one's rows (with 0.3 of its height to spare).
bool same_line(const Rect& a, const Rect& b) {
  if (b.x0 < a.x0) return false;
  const int low_h = std::min(a.height(), b.height());
  const int gap = b.x0 - a.x1;
  if (gap > 0.9 * low_h) return false;
  const Rect& tall = a.height() >= b.height() ? a : b;
  const Rect& low = a.height() >= b.height() ? b : a;
  // The smaller run's descenders may reach below a larger run without any.
  const double spare = 0.3 * low_h;
  return low.y0 >= tall.y0 - spare && low.y1 <= tall.y1 + spare;
}

}  // namespace

std::vector<TextBlock> detail::network_lines(const onnx::OrtModel& model, const image::Image& img,
                                             const Rect& r) {
  const bool whole = r == Rect{0, 0, img.width, img.height};
  image::Image cropped;
  if (!whole) cropped = image::crop(img, r.x0, r.y0, r.x1, r.y1);
  const image::Image& sub = whole ? img : cropped;
  const detail::DetectionInput in = detail::detection_input(sub);
  const int64_t shape[4] = {1, 3, in.height, in.width};
  const onnx::FloatTensor out = model.run(in.tensor, shape);
  if (out.data.size() != size_t(in.width) * in.height) return {};
  const GreyPlane grey = luminance(sub);
  const Rect bounds{0, 0, sub.width, sub.height};

  auto scaled = [&](const Rect& t) {
    return clamp_rect(Rect{int(std::floor(t.x0 * in.sx)), int(std::floor(t.y0 * in.sy)),
                           int(std::ceil(t.x1 * in.sx)), int(std::ceil(t.y1 * in.sy))},
                      sub.width, sub.height);
  };
  std::vector<Line> lines;
  for (const detail::ScoredBox& s : detail::boxes_from_probability(out.data, in.width, in.height)) {
    const Rect core = scaled(s.core);
    const Rect box = scaled(s.box);
    if (box.empty() || core.empty()) continue;
    // The grown box can fall a few pixels short of large text, and large text reaches
    // further past its core: while the ink runs into the edge of the search, look wider
    // (also past the box), and keep the wider answer only when it is the same text grown a
    // little, not a capsule or a panel taken in.
    const int extra = std::max(3, int(std::lround(0.3 * core.height())));
    const Rect outer =
        clamp_rect(Rect{box.x0 - extra, box.y0 - extra, box.x1 + extra, box.y1 + extra}, sub.width,
                   sub.height);
    Rect near;
    std::vector<Line> found = lines_near(grey, box, core, kCoreGrowth, near);
    for (double growth : {1.6, 2.6}) {
      if (!runs_into_edge(found, near, outer)) break;
      Rect wider;
      std::vector<Line> more = lines_near(grey, outer, core, growth, wider);
      if (!same_text_grown(found, more)) break;
      found = std::move(more);
      near = wider;
    }
    lines.insert(lines.end(), found.begin(), found.end());
  }
  // A box lying mostly inside a larger one is the same text found twice.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.ink.area() > b.ink.area(); });
  std::vector<Line> kept;
  for (const Line& l : lines) {
    const bool inside = std::any_of(kept.begin(), kept.end(),
                                    [&](const Line& k) { return covered(l.ink, k.ink) > 0.6; });
    if (!inside) kept.push_back(l);
  }
  // The network parts a line where its size changes; runs of two sizes set on one
  // baseline or centred on one axis, close side by side, are one line of text.
  for (bool joined = true; joined;) {
    joined = false;
    for (size_t i = 0; i < kept.size() && !joined; ++i) {
      for (size_t j = 0; j < kept.size() && !joined; ++j) {
        if (i == j || kept[i].pol != kept[j].pol) continue;
        if (same_line(kept[i].ink, kept[j].ink)) {
          kept[i].ink = hull(kept[i].ink, kept[j].ink);
          kept.erase(kept.begin() + long(j));
          joined = true;
        }
      }
    }
  }
  std::vector<TextBlock> blocks;
  for (const Line& l : kept) blocks.push_back(block_of(grey, l.ink, l.pol, bounds));
  for (TextBlock& b : blocks) {
    auto shift = [&](Rect& q) { q = Rect{q.x0 + r.x0, q.y0 + r.y0, q.x1 + r.x0, q.y1 + r.y0}; };
    shift(b.bbox);
    for (Rect& g : b.glyphs) shift(g);
  }
  return blocks;
}

Detection detect_lines(const image::Image& rgb, std::optional<Rect> rect) {
  Detection d;
  const Rect r =
      clamp_rect(rect ? *rect : Rect{0, 0, rgb.width, rgb.height}, rgb.width, rgb.height);
  if (r.empty()) return d;
  if (auto model = detail::detection_model()) {
    try {
      d.blocks = detail::network_lines(*model, rgb, r);
      d.detector = Detector::kNetwork;
    } catch (const onnx::OrtFailure&) {
      d.blocks.clear();  // the classical detector below answers instead
    }
  }
  if (d.detector == Detector::kClassical) {
    d.blocks = detect_text_blocks(luminance(rgb), r);
  }
  std::stable_sort(d.blocks.begin(), d.blocks.end(), [](const TextBlock& a, const TextBlock& b) {
    if (a.bbox.y0 != b.bbox.y0) return a.bbox.y0 < b.bbox.y0;
    return a.bbox.x0 < b.bbox.x0;
  });
  if (d.blocks.size() > 80) d.blocks.resize(80);
  return d;
}

}  // namespace app::text_net
