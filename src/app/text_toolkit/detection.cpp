// Detection of one rectangle: coverage, ink mask, components, glyph tests, rows,
// clusters and block tests; then the second pass over opposite-ground areas.
#include "app/text_toolkit/detection.h"

#include <algorithm>

#include "app/text_toolkit/detail/backgrounds.h"
#include "app/text_toolkit/stats.h"

namespace app::text_toolkit {

namespace detail {

// The square maximum is separable: each row's mask is ORed over 5
// columns, then 5 such rows are ORed (windows cut at the edges, which is what edge
// replication gives for a maximum). Rows with no ink nearby stay zero.
image::Image dilated_ink(const CoverageMap& alpha, float threshold, size_t& count) {
  constexpr int r = 2;
  const int w = alpha.width;
  const int h = alpha.height;
  image::Image out(w, h, 1);
  std::vector<uint8_t> marks(size_t(w) + 2 * r, 0);
  std::vector<uint8_t> ring(size_t(2 * r + 1) * w);  // row y's horizontal OR at y % 5
  std::vector<uint8_t> ring_any(2 * r + 1, 0);
  count = 0;
  auto horizontal = [&](int y) {
    const float* a = alpha.row(y);
    uint8_t* m = marks.data() + r;
    size_t n = 0;
    for (int x = 0; x < w; ++x) {
      const bool on = a[x] > threshold;
      m[x] = on;
      n += on;
    }
    count += n;
    uint8_t* hrow = ring.data() + size_t(y % (2 * r + 1)) * w;
    ring_any[y % (2 * r + 1)] = n > 0;
    if (n == 0) return;
    const uint8_t* p = marks.data();
    for (int x = 0; x < w; ++x) hrow[x] = p[x] | p[x + 1] | p[x + 2] | p[x + 3] | p[x + 4];
  };
  for (int y = 0; y < std::min(r, h); ++y) horizontal(y);
  for (int y = 0; y < h; ++y) {
    if (y + r < h) horizontal(y + r);
    const int y0 = std::max(0, y - r);
    const int y1 = std::min(h - 1, y + r);
    uint8_t* dst = out.row(y);
    bool first = true;
    for (int yy = y0; yy <= y1; ++yy) {
      if (!ring_any[yy % (2 * r + 1)]) continue;
      const uint8_t* src = ring.data() + size_t(yy % (2 * r + 1)) * w;
      if (first) {
        std::copy_n(src, w, dst);
        first = false;
      } else {
        for (int x = 0; x < w; ++x) dst[x] |= src[x];
      }
    }
  }
  return out;
}

}  // namespace detail

namespace {

double vcentre(const Rect& r) { return (r.y0 + r.y1) / 2.0; }

double median_of(const std::vector<Component>& comps, bool heights) {
  std::vector<float> v;
  v.reserve(comps.size());
  for (const Component& c : comps) v.push_back(float(heights ? c.bbox.height() : c.bbox.width()));
  return median_inplace(v);
}

// Covered share: the part of `a` that lies inside `b`.
double cov(const Rect& a, const Rect& b) {
  const Rect i = intersect(a, b);
  if (i.empty()) return 0.0;
  return double(i.area()) / double(std::max<long long>(1, a.area()));
}

bool looks_like_glyph(const Component& c, int region_w, int region_h, double ref_w, double ref_h) {
  const int bw = c.bbox.width();
  const int bh = c.bbox.height();
  if (bh < 3 || bw < 2) return false;
  if (double(c.pixels) / (double(bw) * bh) < 0.07) return false;
  if (bw > 0.62 * region_w && bh > 0.62 * region_h) return false;
  if (bw > std::max(14.0, 1.6 * ref_w) && bh > std::max(14.0, 1.6 * ref_h)) return false;
  return true;
}

// Shares of strongly covered pixels per column and per row inside the block box.
bool passes_text_row_test(const CoverageMap& alpha, const Rect& box, double scale) {
  const int bw = box.width();
  const int bh = box.height();
  if (bw <= 0 || bh <= 0) return false;
  std::vector<float> col_cov(size_t(bw), 0.f);
  std::vector<float> row_cov(size_t(bh), 0.f);
  for (int y = 0; y < bh; ++y) {
    const float* row = alpha.row(box.y0 + y) + box.x0;
    for (int x = 0; x < bw; ++x) {
      if (row[x] > 0.25f) {
        col_cov[x] += 1.f;
        row_cov[y] += 1.f;
      }
    }
  }
  for (float& v : col_cov) v /= float(bh);
  for (float& v : row_cov) v /= float(bw);
  const double med_col = median_inplace(col_cov);
  const double med_row = median_inplace(row_cov);
  if (bh > 2 * bw && med_row < 0.3) return false;
  if (med_col < 0.22) return false;
  if (scale > 0 && bh < 0.45 * scale && bw > 1.2 * scale) return false;
  return true;
}

std::vector<TextBlock> detect_in(const GreyPlane& grey, const Rect& rect,
                                 const DetectOptions& opt) {
  const Rect r = clamp_rect(rect, grey.width, grey.height);
  if (r.empty()) return {};
  const bool whole = r == Rect{0, 0, grey.width, grey.height};
  GreyPlane cropped;
  if (!whole) cropped = image::crop(grey, r.x0, r.y0, r.x1, r.y1);
  const GreyPlane& sub = whole ? grey : cropped;
  const int region_w = sub.width;
  const int region_h = sub.height;

  // The crop's own polarity drives the coverage and, at the top level, the second pass.
  detail::InkCoverage coverage = detail::ink_coverage(sub, std::nullopt, 0.1);
  const Polarity main_pol = coverage.polarity;
  const bool levels = coverage.levels;
  const CoverageMap alpha = std::move(coverage.alpha);
  if (alpha.empty()) return {};
  size_t ink_pixels = 0;
  const image::Image grown = detail::dilated_ink(alpha, 0.28f, ink_pixels);
  if (ink_pixels < 20) return {};
  const std::vector<Component> comps = detail::components_of_bytes(grown, 6);
  if (comps.empty()) return {};

  const double scale = stroke_scale(comps);
  const double med_h = median_of(comps, true);
  const double med_w = median_of(comps, false);
  const double ref_w = scale != 0.0 ? scale : med_w;
  const double ref_h = scale != 0.0 ? scale : med_h;
  std::vector<Component> kept;
  for (const Component& c : comps) {
    if (looks_like_glyph(c, region_w, region_h, ref_w, ref_h)) kept.push_back(c);
  }
  if (kept.empty()) return {};
  std::stable_sort(kept.begin(), kept.end(), [](const Component& a, const Component& b) {
    const double ca = vcentre(a.bbox), cb = vcentre(b.bbox);
    if (ca != cb) return ca < cb;
    return a.bbox.x0 < b.bbox.x0;
  });

  const double unit = scale != 0.0 ? scale : med_h;
  const double row_thr = std::max(double(opt.row_gap), 0.45 * unit);
  std::vector<std::vector<Component>> rows;
  for (const Component& c : kept) {
    const double cc = vcentre(c.bbox);
    bool placed = false;
    for (auto& row : rows) {
      double lo = vcentre(row.front().bbox), hi = lo;
      for (const Component& m : row) {
        lo = std::min(lo, vcentre(m.bbox));
        hi = std::max(hi, vcentre(m.bbox));
      }
      if (std::abs(cc - vcentre(row.front().bbox)) <= row_thr && hi - lo <= 1.2 * unit) {
        row.push_back(c);
        placed = true;
        break;
      }
    }
    if (!placed) rows.push_back({c});
  }

  std::vector<TextBlock> blocks;
  const int min_h = std::max(10, opt.min_height);
  for (auto& row : rows) {
    std::stable_sort(row.begin(), row.end(),
                     [](const Component& a, const Component& b) { return a.bbox.x0 < b.bbox.x0; });
    const double row_h = median_of(row, true);
    const int gap_limit = std::max(int(0.9 * row_h), 3);
    std::vector<std::vector<const Component*>> clusters;
    for (const Component& m : row) {
      if (!clusters.empty() && m.bbox.x0 - clusters.back().back()->bbox.x1 <= gap_limit) {
        clusters.back().push_back(&m);
      } else {
        clusters.push_back({&m});
      }
    }
    for (const auto& cluster : clusters) {
      Rect box = cluster.front()->bbox;
      for (const Component* m : cluster) box = hull(box, m->bbox);
      const int bw = box.width();
      const int bh = box.height();
      if (bh < min_h || bw < 6) continue;
      if (double(bw) / std::max(1, bh) > 30 || double(bh) / std::max(1, bw) > 30) continue;
      if (!passes_text_row_test(alpha, box, scale)) continue;
      TextBlock block;
      block.bbox = Rect{r.x0 + box.x0, r.y0 + box.y0, r.x0 + box.x1, r.y0 + box.y1};
      const CoverageMap inside = image::crop(alpha, box.x0, box.y0, box.x1, box.y1);
      for (const auto& [gs, ge] : split_glyph_columns(inside, 1, 0.25)) {
        block.glyphs.push_back(
            Rect{block.bbox.x0 + gs, block.bbox.y0, block.bbox.x0 + ge, block.bbox.y1});
      }
      blocks.push_back(std::move(block));
    }
  }

  if (opt.second_pass) {
    std::vector<Component> grounds = detail::opposite_ground_components(sub, main_pol, 64, levels);
    if (!grounds.empty()) {
      if (grounds.size() > 10) grounds.resize(10);
      const int W = grey.width;
      const int H = grey.height;
      DetectOptions inner = opt;
      inner.second_pass = false;
      for (const Component& g : grounds) {
        const Rect region{r.x0 + std::max(0, g.bbox.x0 - 6), r.y0 + std::max(0, g.bbox.y0 - 6),
                          r.x0 + std::min(W, g.bbox.x1 + 6), r.y0 + std::min(H, g.bbox.y1 + 6)};
        if (region.width() < 12 || region.height() < 12) continue;
        if (double(region.width()) * region.height() >= 0.9 * double(W) * H) continue;
        const bool known = std::any_of(blocks.begin(), blocks.end(), [&](const TextBlock& b) {
          return cov(b.bbox, region) > 0.5 && cov(region, b.bbox) > 0.5;
        });
        if (known) continue;
        for (TextBlock& nb : detect_in(grey, region, inner)) {
          const bool inside_existing =
              std::any_of(blocks.begin(), blocks.end(),
                          [&](const TextBlock& eb) { return cov(nb.bbox, eb.bbox) > 0.5; });
          if (inside_existing) continue;
          std::erase_if(blocks, [&](const TextBlock& eb) { return cov(eb.bbox, nb.bbox) > 0.5; });
          blocks.push_back(std::move(nb));
        }
      }
    }
  }

  std::stable_sort(blocks.begin(), blocks.end(), [](const TextBlock& a, const TextBlock& b) {
    if (a.bbox.y0 != b.bbox.y0) return a.bbox.y0 < b.bbox.y0;
    return a.bbox.x0 < b.bbox.x0;
  });
  const size_t cap = size_t(std::max(1, opt.max_blocks));
  if (blocks.size() > cap) blocks.resize(cap);
  return blocks;
}

}  // namespace

double stroke_scale(const std::vector<Component>& components, int top_k) {
  if (components.empty()) return 0.0;
  std::vector<const Component*> order;
  for (const Component& c : components) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(), [](const Component* a, const Component* b) {
    return a->bbox.area() > b->bbox.area();
  });
  const size_t k = std::min(order.size(), size_t(std::max(1, top_k)));
  std::vector<float> heights;
  for (size_t i = 0; i < k; ++i) heights.push_back(float(order[i]->bbox.height()));
  return median_inplace(heights);
}

std::vector<TextBlock> detect_text_blocks(const GreyPlane& grey, std::optional<Rect> rect,
                                          const DetectOptions& options) {
  return detect_in(grey, rect ? *rect : Rect{0, 0, grey.width, grey.height}, options);
}

}  // namespace app::text_toolkit
