// 4-connected labelling of runs in one raster pass with a union-find over provisional
// labels, then a pass that maps provisional labels to final ones.
#include <algorithm>
#include <cstring>

#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/detail/backgrounds.h"

namespace app::text_toolkit {
namespace {

struct UnionFind {
  std::vector<int32_t> parent{0};  // entry 0 is unused (background)

  int32_t make() {
    parent.push_back(int32_t(parent.size()));
    return int32_t(parent.size() - 1);
  }
  int32_t find(int32_t a) {
    while (parent[a] != a) {
      parent[a] = parent[parent[a]];  // path halving
      a = parent[a];
    }
    return a;
  }
  // The root of `b` (the left label's set) is pointed at the root of `a` (the upper one).
  void unite(int32_t a, int32_t b) {
    const int32_t ra = find(a);
    const int32_t rb = find(b);
    if (ra != rb) parent[rb] = ra;
  }
};

// Runs of set pixels in one mask row, as [x0, x1) pairs.
struct Run {
  int x0;
  int x1;
  int32_t label;  // provisional, then final
};

// Appends the row's runs of non-zero bytes; bytes are skipped eight at a time.
void find_runs(const uint8_t* m, int w, std::vector<Run>& out) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  int x = 0;
  while (x < w) {
    uint64_t word;
    while (x + 8 <= w && (std::memcpy(&word, m + x, 8), word == 0)) x += 8;
    while (x < w && !m[x]) ++x;
    if (x >= w) break;
    const int start = x;
    // A word with no zero byte (the usual test for a zero byte, negated).
    while (x + 8 <= w && (std::memcpy(&word, m + x, 8), ((word - kOnes) & ~word & kHighs) == 0)) {
      x += 8;
    }
    while (x < w && m[x]) ++x;
    out.push_back(Run{start, x, 0});
  }
}

// Labels runs rather than pixels: a run joins every run of the row above whose columns
// it shares (4-connectivity). Provisional labels are made in raster order of the runs'
// first pixels, so numbering each set by its smallest provisional label numbers the
// components in raster order of their first pixels, as a pixel-by-pixel labelling does.
ComponentMap label(const uint8_t* mask, int w, int h, long long min_pixels, bool keep_map) {
  ComponentMap out;
  if (keep_map) out.labels = LabelPlane(w, h);
  if (w == 0 || h == 0) return out;

  std::vector<Run> runs;
  std::vector<size_t> row_start(size_t(h) + 1, 0);
  UnionFind uf;
  for (int y = 0; y < h; ++y) {
    row_start[y] = runs.size();
    find_runs(mask + size_t(y) * w, w, runs);
    const size_t cur0 = row_start[y];
    const size_t cur1 = runs.size();
    size_t p = y > 0 ? row_start[y - 1] : cur0;
    const size_t p1 = cur0;
    for (size_t i = cur0; i < cur1; ++i) {
      Run& r = runs[i];
      while (p < p1 && runs[p].x1 <= r.x0) ++p;
      for (size_t q = p; q < p1 && runs[q].x0 < r.x1; ++q) {
        if (!r.label) {
          r.label = runs[q].label;
        } else if (runs[q].label != r.label) {
          uf.unite(runs[q].label, r.label);
        }
      }
      if (!r.label) r.label = uf.make();
    }
  }
  row_start[h] = runs.size();
  const int32_t n_prov = int32_t(uf.parent.size()) - 1;
  if (n_prov == 0) return out;

  // Final numbers follow each set's smallest provisional label.
  std::vector<int32_t> final_of(size_t(n_prov) + 1, 0);
  std::vector<int32_t> root_label(size_t(n_prov) + 1, 0);
  int32_t next = 0;
  for (int32_t l = 1; l <= n_prov; ++l) {
    const int32_t r = uf.find(l);
    if (!root_label[r]) root_label[r] = ++next;
    final_of[l] = root_label[r];
  }

  std::vector<Component> comps(static_cast<size_t>(next));
  for (int32_t i = 0; i < next; ++i) {
    comps[i].label = i + 1;
    comps[i].bbox = Rect{w, h, -1, -1};
  }
  for (int y = 0; y < h; ++y) {
    for (size_t i = row_start[y]; i < row_start[y + 1]; ++i) {
      Run& r = runs[i];
      r.label = final_of[r.label];
      Component& c = comps[r.label - 1];
      c.pixels += r.x1 - r.x0;
      c.bbox.x0 = std::min(c.bbox.x0, r.x0);
      c.bbox.y0 = std::min(c.bbox.y0, y);
      c.bbox.x1 = std::max(c.bbox.x1, r.x1);
      c.bbox.y1 = std::max(c.bbox.y1, y + 1);
    }
  }

  std::vector<uint8_t> dropped(size_t(next) + 1, 0);
  for (const Component& c : comps) {
    if (c.pixels < min_pixels) {
      dropped[c.label] = 1;
    } else {
      out.components.push_back(c);
    }
  }
  std::stable_sort(out.components.begin(), out.components.end(),
                   [](const Component& a, const Component& b) { return a.pixels > b.pixels; });

  if (keep_map) {
    for (int y = 0; y < h; ++y) {
      int32_t* row = out.labels.data.data() + size_t(y) * w;
      for (size_t i = row_start[y]; i < row_start[y + 1]; ++i) {
        const Run& r = runs[i];
        if (!dropped[r.label]) std::fill(row + r.x0, row + r.x1, r.label);
      }
    }
  }
  return out;
}

}  // namespace

std::vector<Component> connected_components(const Mask& mask, long long min_pixels) {
  return label(mask.data.data(), mask.width, mask.height, min_pixels, false).components;
}

ComponentMap components_with_map(const Mask& mask, long long min_pixels) {
  return label(mask.data.data(), mask.width, mask.height, min_pixels, true);
}

namespace detail {

std::vector<Component> components_of_bytes(const image::Image& img, long long min_pixels) {
  return label(img.pixels.data(), img.width, img.height, min_pixels, false).components;
}

}  // namespace detail

}  // namespace app::text_toolkit
