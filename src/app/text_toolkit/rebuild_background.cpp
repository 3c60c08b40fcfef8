// Filling erased text from the ground around it: the band method for flat and graded
// grounds, diffusion for busy ones. Everything runs on a crop around the hole, wide
// enough that every dilation, sample window and the diffusion region stay inside it, so
// the cost follows the hole's size and not the image's.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "app/text_toolkit/background.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/stats.h"

namespace app::text_toolkit {
namespace {

using Colour = std::array<float, 3>;

constexpr int kBandWindow = 14;
constexpr int kVerticalMedian = 3;
constexpr int kDiffusionMargin = 32;

float deviation(const float* p, const Colour& base) {
  return std::max({std::abs(p[0] - base[0]), std::abs(p[1] - base[1]), std::abs(p[2] - base[2])});
}

// Per-channel medians of colours gathered channel by channel.
struct ChannelSamples {
  std::vector<float> c[3];
  void add(const float* p) {
    for (int k = 0; k < 3; ++k) c[k].push_back(p[k]);
  }
  size_t size() const { return c[0].size(); }
  void clear() {
    for (auto& v : c) v.clear();
  }
  Colour median() {
    return {float(median_inplace(c[0])), float(median_inplace(c[1])), float(median_inplace(c[2]))};
  }
};

Mask minus(const Mask& a, const Mask& b) {
  Mask out(a.width, a.height);
  for (size_t i = 0; i < a.data.size(); ++i) out.data[i] = a.data[i] && !b.data[i];
  return out;
}

// Running mean of 2k + 1 samples with edge replication over n values read with `stride`.
void running_mean(float* v, int n, int stride, int k, std::vector<double>& prefix) {
  const int m = n + 2 * k;
  prefix.assign(size_t(m) + 1, 0.0);
  for (int i = 0; i < m; ++i)
    prefix[i + 1] = prefix[i] + v[size_t(std::clamp(i - k, 0, n - 1)) * stride];
  const double inv = 1.0 / (2 * k + 1);
  for (int i = 0; i < n; ++i)
    v[size_t(i) * stride] = float((prefix[i + 2 * k + 1] - prefix[i]) * inv);
}

// Running mean of 2k + 1 rows with edge replication, every column at once, so that
// rows are read in memory order.
void column_means(image::Plane& p, int k, std::vector<double>& sum) {
  const image::Plane src = p;
  const int h = p.height;
  sum.assign(size_t(p.width), 0.0);
  auto add = [&](int y, double sign) {
    const float* r = src.row(std::clamp(y, 0, h - 1));
    for (int x = 0; x < p.width; ++x) sum[size_t(x)] += sign * r[x];
  };
  for (int y = -k; y <= k; ++y) add(y, 1.0);
  const double inv = 1.0 / (2 * k + 1);
  for (int y = 0; y < h; ++y) {
    float* out = p.row(y);
    for (int x = 0; x < p.width; ++x) out[x] = float(sum[size_t(x)] * inv);
    add(y + k + 1, 1.0);
    add(y - k, -1.0);
  }
}

// Three rounds of running means down the columns and along the rows: a Gaussian-like
// blur whose cost does not depend on the radius.
image::Plane soft_blur(image::Plane p, double radius) {
  if (radius <= 0 || p.empty()) return p;
  const int k = int(std::max<long long>(1, round_half_even(radius)));
  std::vector<double> prefix;
  for (int pass = 0; pass < 3; ++pass) {
    column_means(p, k, prefix);
    for (int y = 0; y < p.height; ++y) running_mean(p.row(y), p.width, 1, k, prefix);
  }
  return p;
}

struct Span {
  int x0 = 0;
  int x1 = 0;  // inclusive
  std::optional<Colour> left, right;
};

std::vector<std::vector<Span>> hole_spans(const Mask& m, int y0, int y1) {
  std::vector<std::vector<Span>> rows(size_t(y1 - y0));
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < m.width;) {
      if (!m.at(x, y)) {
        ++x;
        continue;
      }
      int e = x;
      while (e + 1 < m.width && m.at(e + 1, y)) ++e;
      rows[size_t(y - y0)].push_back({x, e, {}, {}});
      x = e + 1;
    }
  }
  return rows;
}

std::optional<Colour> side_sample(const ColorPlane& a, const Mask& m, int y, int from, int to,
                                  const Colour& base, double tol, ChannelSamples& buf) {
  buf.clear();
  for (int x = from; x < to; ++x) {
    if (m.at(x, y)) continue;
    const float* p = a.px(x, y);
    if (deviation(p, base) <= tol) buf.add(p);
  }
  if (buf.size() == 0) return std::nullopt;
  return buf.median();
}

// Rows whose i-th span stays within 3 pixels of the span that opened their group share
// the median of the group's samples on each side.
void smooth_samples(std::vector<std::vector<Span>>& rows) {
  size_t most = 0;
  for (const auto& r : rows) most = std::max(most, r.size());
  ChannelSamples buf;
  for (size_t i = 0; i < most; ++i) {
    for (auto side : {&Span::left, &Span::right}) {
      std::vector<Span*> group;
      auto close_group = [&] {
        buf.clear();
        for (Span* s : group) {
          if (s->*side) buf.add((s->*side)->data());
        }
        if (buf.size() >= 2) {
          const Colour med = buf.median();
          for (Span* s : group) s->*side = med;
        }
        group.clear();
      };
      for (auto& r : rows) {
        if (r.size() < i + 1) continue;
        Span& s = r[i];
        if (!group.empty() &&
            (std::abs(s.x0 - group.front()->x0) > 3 || std::abs(s.x1 - group.front()->x1) > 3)) {
          close_group();
        }
        group.push_back(&s);
      }
      close_group();
    }
  }
}

void band_fill(ColorPlane& out, const ColorPlane& a, const Mask& m, const Rect& box,
               const GroundStats& g) {
  const double tol = std::max(20.0, 2.0 * g.mad);
  const int y0 = std::max(0, box.y0 - BAND_SKIP);
  const int y1 = std::min(a.height, box.y1 + BAND_SKIP);
  std::vector<std::vector<Span>> rows = hole_spans(m, y0, y1);
  const int reach = BAND_SKIP + kBandWindow;
  ChannelSamples buf;
  for (int y = y0; y < y1; ++y) {
    for (Span& s : rows[size_t(y - y0)]) {
      s.left = side_sample(a, m, y, std::max(0, s.x0 - reach), std::max(0, s.x0 - BAND_SKIP),
                           g.base, tol, buf);
      s.right = side_sample(a, m, y, std::min(a.width, s.x1 + BAND_SKIP + 1),
                            std::min(a.width, s.x1 + reach + 1), g.base, tol, buf);
    }
  }
  smooth_samples(rows);
  for (int y = y0; y < y1; ++y) {
    for (const Span& s : rows[size_t(y - y0)]) {
      const Colour* only = nullptr;
      bool blend = false;
      if (s.left && s.right) {
        const float dl = deviation(s.left->data(), g.base);
        const float dr = deviation(s.right->data(), g.base);
        if (dl > dr + 10) {
          only = &*s.right;
        } else if (dr > dl + 10) {
          only = &*s.left;
        } else {
          blend = true;
        }
      } else if (s.left || s.right) {
        only = s.left ? &*s.left : &*s.right;
      } else {
        only = &g.base;
      }
      const double span = std::max(s.x1 - s.x0 + 4, 1);
      for (int x = s.x0; x <= s.x1; ++x) {
        float* p = out.px(x, y);
        if (blend) {
          const double t = (x - (s.x0 - 2)) / span;
          for (int c = 0; c < 3; ++c) p[c] = float((*s.left)[c] * (1 - t) + (*s.right)[c] * t);
        } else {
          std::copy(only->begin(), only->end(), p);
        }
      }
    }
  }
  // One colour per hole row: the median over the row and its neighbours removes the
  // stripes that independent row samples leave.
  if (y1 - y0 <= 2) return;
  std::vector<Colour> row_colour(size_t(y1 - y0));
  for (int y = y0; y < y1; ++y) {
    if (rows[size_t(y - y0)].empty()) continue;
    buf.clear();
    for (int yy = std::max(y0, y - kVerticalMedian); yy < std::min(y1, y + kVerticalMedian + 1);
         ++yy) {
      for (const Span& s : rows[size_t(yy - y0)]) {
        for (int x = s.x0; x <= s.x1; ++x) buf.add(out.px(x, yy));
      }
    }
    row_colour[size_t(y - y0)] = buf.median();
  }
  for (int y = y0; y < y1; ++y) {
    for (const Span& s : rows[size_t(y - y0)]) {
      for (int x = s.x0; x <= s.x1; ++x) {
        std::copy(row_colour[size_t(y - y0)].begin(), row_colour[size_t(y - y0)].end(),
                  out.px(x, y));
      }
    }
  }
}

// Jacobi iterations of the four-neighbour mean over the hole pixels of the hole's box
// grown by 32 pixels, one channel plane at a time; pixels outside the hole stay fixed.
void diffusion_fill(ColorPlane& out, const Mask& m, const Rect& box) {
  const Rect r = clamp_rect(Rect{box.x0 - kDiffusionMargin, box.y0 - kDiffusionMargin,
                                 box.x1 + kDiffusionMargin, box.y1 + kDiffusionMargin},
                            out.width, out.height);
  const int w = r.width();
  const int h = r.height();
  const int iterations = std::min(600, std::max(80, 3 * std::max(w, h)));
  struct RowSpan {
    int y, x0, x1;  // region coordinates, x1 exclusive
  };
  std::vector<RowSpan> spans;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w;) {
      if (!m.at(r.x0 + x, r.y0 + y)) {
        ++x;
        continue;
      }
      int e = x;
      while (e < w && m.at(r.x0 + e, r.y0 + y)) ++e;
      spans.push_back({y, x, e});
      x = e;
    }
  }
  std::vector<float> cur(size_t(w) * h), nxt;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) cur[size_t(y) * w + x] = out.px(r.x0 + x, r.y0 + y)[c];
    }
    nxt = cur;
    for (int it = 0; it < iterations; ++it) {
      for (const RowSpan& s : spans) {
        const float* row = cur.data() + size_t(s.y) * w;
        const float* up = cur.data() + size_t(std::max(0, s.y - 1)) * w;
        const float* down = cur.data() + size_t(std::min(h - 1, s.y + 1)) * w;
        float* dst = nxt.data() + size_t(s.y) * w;
        if (s.x0 > 0 && s.x1 < w) {  // no edge to replicate: a loop the compiler vectorises
          for (int x = s.x0; x < s.x1; ++x)
            dst[x] = 0.25f * (row[x - 1] + row[x + 1] + up[x] + down[x]);
          continue;
        }
        for (int x = s.x0; x < s.x1; ++x) {
          const float l = row[std::max(0, x - 1)];
          const float rr = row[std::min(w - 1, x + 1)];
          dst[x] = 0.25f * (l + rr + up[x] + down[x]);
        }
      }
      cur.swap(nxt);
    }
    for (const RowSpan& s : spans) {
      for (int x = s.x0; x < s.x1; ++x) out.px(r.x0 + x, r.y0 + s.y)[c] = cur[size_t(s.y) * w + x];
    }
  }
}

Mask crop_mask(const Mask& m, const Rect& r) {
  Mask out(r.width(), r.height());
  for (int y = 0; y < r.height(); ++y) {
    for (int x = 0; x < r.width(); ++x) out.set(x, y, m.at(r.x0 + x, r.y0 + y));
  }
  return out;
}

// Bounding box of the selected pixels; rows are searched with memchr, since a mask of a
// large image is mostly empty.
std::optional<Rect> mask_box(const Mask& m) {
  Rect box{m.width, m.height, 0, 0};
  bool any = false;
  for (int y = 0; y < m.height; ++y) {
    const uint8_t* row = m.data.data() + size_t(y) * m.width;
    const void* first = std::memchr(row, 1, size_t(m.width));
    if (!first) continue;
    int last = m.width - 1;
    while (!row[last]) --last;
    any = true;
    box.x0 = std::min(box.x0, int(static_cast<const uint8_t*>(first) - row));
    box.x1 = std::max(box.x1, last + 1);
    box.y0 = std::min(box.y0, y);
    box.y1 = y + 1;
  }
  if (!any) return std::nullopt;
  return box;
}

// The shared steps once the hard hole is known. The blend weights are `soft` when
// given, else the hard hole; `grow` is the dilation of the live hole and `blur` the
// feather radius. Only a crop around the hole is read and written.
void rebuild_in_place(ColorPlane& plane, const Mask& hard, const image::Plane* soft, int grow,
                      double blur, FillMethod* method) {
  if (method) *method = FillMethod::kNone;
  if (hard.width != plane.width || hard.height != plane.height) return;
  const std::optional<Rect> box = mask_box(hard);
  if (!box) return;
  const int blur_reach = blur > 0 ? 3 * int(std::max<long long>(1, round_half_even(blur))) : 0;
  const int margin = kDiffusionMargin + 16 + grow + blur_reach;
  const Rect region =
      clamp_rect(Rect{box->x0 - margin, box->y0 - margin, box->x1 + margin, box->y1 + margin},
                 plane.width, plane.height);
  const ColorPlane a = crop(plane, region);
  const Mask h = crop_mask(hard, region);
  const Mask live = grow > 0 ? dilate(h, 3, grow) : h;
  image::Plane w;
  if (soft) {
    w = image::crop(*soft, region.x0, region.y0, region.x1, region.y1);
  } else {
    w = image::Plane(h.width, h.height);
    for (size_t i = 0; i < h.data.size(); ++i) w.data[i] = h.data[i] ? 1.f : 0.f;
  }
  if (blur > 0) {
    w = soft_blur(std::move(w), blur);
    for (size_t i = 0; i < w.data.size(); ++i) {
      w.data[i] = std::max(std::clamp(1.3f * w.data[i], 0.f, 1.f), live.data[i] ? 1.f : 0.f);
    }
  }

  const Rect live_box{std::max(0, box->x0 - region.x0 - grow),
                      std::max(0, box->y0 - region.y0 - grow),
                      std::min(a.width, box->x1 - region.x0 + grow),
                      std::min(a.height, box->y1 - region.y0 + grow)};
  ColorPlane filled = a;
  const std::optional<GroundStats> g = ring_ground_stats(a, h);
  if (g && g->mad <= BAND_MAD_LIMIT) {
    band_fill(filled, a, live, live_box, *g);
    if (method) *method = FillMethod::kBand;
  } else {
    diffusion_fill(filled, live, live_box);
    if (method) *method = FillMethod::kDiffusion;
  }

  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      if (!live.at(x, y)) continue;  // the fill changed nothing there
      const float t = std::clamp(w.at(x, y), 0.f, 1.f);
      const float* in = a.px(x, y);
      const float* f = filled.px(x, y);
      float* o = plane.px(region.x0 + x, region.y0 + y);
      for (int c = 0; c < 3; ++c) o[c] = in[c] * (1 - t) + f[c] * t;
    }
  }
}

}  // namespace

std::optional<GroundStats> ring_ground_stats(const ColorPlane& plane, const Mask& hole, int skip,
                                             int ring) {
  const int near_steps = std::max(1, (skip + 2) / 3) + std::max(0, skip - 3);
  const int far_steps = std::max(1, (ring + 2) / 3) + std::max(0, ring - 3);
  const Mask near = dilate(hole, 3, near_steps);
  const Mask far = dilate(near, 3, far_steps);
  Mask sel = minus(minus(far, near), hole);
  if (sel.count() < 16) sel = minus(far, hole);
  if (sel.count() < 4) return std::nullopt;
  ChannelSamples s;
  for (int y = 0; y < plane.height; ++y) {
    for (int x = 0; x < plane.width; ++x) {
      if (sel.at(x, y)) s.add(plane.px(x, y));
    }
  }
  GroundStats g;
  g.base = s.median();
  std::vector<float> dev;
  dev.reserve(s.size());
  for (int y = 0; y < plane.height; ++y) {
    for (int x = 0; x < plane.width; ++x) {
      if (sel.at(x, y)) dev.push_back(deviation(plane.px(x, y), g.base));
    }
  }
  g.mad = median_inplace(dev);
  return g;
}

void rebuild_background_in_place(ColorPlane& plane, const Mask& hole, double feather,
                                 FillMethod* method) {
  if (!(feather > 0)) return rebuild_in_place(plane, hole, nullptr, 0, 0.0, method);
  // Past the plane's size more growth changes nothing.
  feather = std::min(feather, double(std::max(plane.width, plane.height)));
  rebuild_in_place(plane, hole, nullptr, int(std::ceil(feather)) + 1, feather, method);
}

ColorPlane rebuild_background(const ColorPlane& plane, const Mask& hole, double feather,
                              FillMethod* method) {
  ColorPlane out = plane;
  rebuild_background_in_place(out, hole, feather, method);
  return out;
}

ColorPlane rebuild_background(const ColorPlane& plane, const image::Plane& soft_hole,
                              FillMethod* method) {
  image::Plane weights = soft_hole;
  const float top =
      weights.data.empty() ? 0.f : *std::max_element(weights.data.begin(), weights.data.end());
  if (top > 1.f) {
    for (float& v : weights.data) v /= 255.f;
  }
  ColorPlane out = plane;
  rebuild_in_place(out, threshold_mask(weights, 0.4f), &weights, 0, 0.0, method);
  return out;
}

}  // namespace app::text_toolkit
