// 4-connected labelling in one raster pass with a union-find over provisional labels,
// then a second pass that maps provisional labels to final ones.
#include <algorithm>

#include "app/text_toolkit/bitmap_cv.h"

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

ComponentMap label(const Mask& mask, long long min_pixels, bool keep_map) {
  ComponentMap out;
  const int w = mask.width;
  const int h = mask.height;
  out.labels = LabelPlane(w, h);
  if (mask.empty()) return out;

  std::vector<int32_t>& prov = out.labels.data;  // provisional, then final labels
  std::vector<uint8_t> row_used(size_t(h), 0);
  UnionFind uf;
  for (int y = 0; y < h; ++y) {
    const uint8_t* m = mask.data.data() + size_t(y) * w;
    if (std::find(m, m + w, uint8_t(1)) == m + w) continue;
    row_used[y] = 1;
    int32_t* row = prov.data() + size_t(y) * w;
    const int32_t* up = y > 0 ? row - w : nullptr;
    for (int x = 0; x < w; ++x) {
      if (!m[x]) continue;
      const int32_t above = up ? up[x] : 0;
      const int32_t left = x > 0 ? row[x - 1] : 0;
      if (above && left) {
        row[x] = left;
        if (above != left) uf.unite(above, left);
      } else if (above || left) {
        row[x] = above ? above : left;
      } else {
        row[x] = uf.make();
      }
    }
  }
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
    if (!row_used[y]) continue;
    int32_t* row = prov.data() + size_t(y) * w;
    for (int x = 0; x < w; ++x) {
      if (!row[x]) continue;
      const int32_t f = final_of[row[x]];
      row[x] = f;
      Component& c = comps[f - 1];
      ++c.pixels;
      c.bbox.x0 = std::min(c.bbox.x0, x);
      c.bbox.y0 = std::min(c.bbox.y0, y);
      c.bbox.x1 = std::max(c.bbox.x1, x + 1);
      c.bbox.y1 = std::max(c.bbox.y1, y + 1);
    }
  }

  std::vector<uint8_t> dropped(size_t(next) + 1, 0);
  bool any_dropped = false;
  for (const Component& c : comps) {
    if (c.pixels < min_pixels) {
      dropped[c.label] = 1;
      any_dropped = true;
    } else {
      out.components.push_back(c);
    }
  }
  std::stable_sort(out.components.begin(), out.components.end(),
                   [](const Component& a, const Component& b) { return a.pixels > b.pixels; });

  if (!keep_map) {
    out.labels = LabelPlane();
  } else if (any_dropped) {
    for (int y = 0; y < h; ++y) {
      if (!row_used[y]) continue;
      int32_t* row = prov.data() + size_t(y) * w;
      for (int x = 0; x < w; ++x) {
        if (row[x] && dropped[row[x]]) row[x] = 0;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<Component> connected_components(const Mask& mask, long long min_pixels) {
  return label(mask, min_pixels, false).components;
}

ComponentMap components_with_map(const Mask& mask, long long min_pixels) {
  return label(mask, min_pixels, true);
}

}  // namespace app::text_toolkit
