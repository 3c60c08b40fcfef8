// Layer evidence on a sample of at most 96 x 96 pixels, and role assignment from it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "app/common/worker_pool.h"
#include "app/layer_semantics/layer_semantics.h"

namespace app::layer_semantics {
namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The alpha channel as a grey image (opaque for images without one).
image::Image alpha_of(const image::Image& img) {
  image::Image alpha(img.width, img.height, 1, 255);
  if (img.channels != 4) return alpha;
  const size_t n = size_t(img.width) * img.height;
  for (size_t i = 0; i < n; ++i) alpha.pixels[i] = img.pixels[i * 4 + 3];
  return alpha;
}

// Number of 4-connected groups of set cells.
int count_groups(const std::vector<uint8_t>& active, int w, int h) {
  std::vector<uint8_t> seen(active.size(), 0);
  std::vector<int> stack;
  int groups = 0;
  for (int start = 0; start < w * h; ++start) {
    if (!active[start] || seen[start]) continue;
    ++groups;
    seen[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const int p = stack.back();
      stack.pop_back();
      const int x = p % w, y = p / w;
      const int next[4] = {x > 0 ? p - 1 : -1, x + 1 < w ? p + 1 : -1, y > 0 ? p - w : -1,
                           y + 1 < h ? p + w : -1};
      for (int q : next) {
        if (q >= 0 && active[q] && !seen[q]) {
          seen[q] = 1;
          stack.push_back(q);
        }
      }
    }
  }
  return groups;
}

// Mean of the 3 x 3 edge filter (centre 8, neighbours -1, clipped to 0..255; the outermost
// rows and columns keep their grey values) over `grey`, as a fraction of 255.
double edge_density_of(const image::Image& grey) {
  const int w = grey.width, h = grey.height;
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = grey.row(y);
    for (int x = 0; x < w; ++x) {
      if (x == 0 || y == 0 || x == w - 1 || y == h - 1) {
        sum += row[x];
        continue;
      }
      const uint8_t* up = grey.row(y - 1);
      const uint8_t* down = grey.row(y + 1);
      const int neighbours = up[x - 1] + up[x] + up[x + 1] + row[x - 1] + row[x + 1] + down[x - 1] +
                             down[x] + down[x + 1];
      sum += std::clamp(8 * row[x] - neighbours, 0, 255);
    }
  }
  return sum / (double(w) * h) / 255.0;
}

}  // namespace

double LayerEvidence::background_score() const {
  return 0.48 * coverage + 0.25 * bbox_area + 0.12 * border_ratio + 0.15 * (1 - edge_density);
}
double LayerEvidence::text_score() const {
  return 0.45 * edge_density + 0.25 * fragmentation + 0.3 * top_bottom_ratio;
}
double LayerEvidence::subject_score() const {
  return 0.45 * saturation + 0.2 * center_score + 0.15 * (1 - bbox_area) + 0.1 * coverage -
         0.25 * text_score();
}

LayerEvidence measure_layer_evidence(const image::Image& layer, int index) {
  LayerEvidence ev;
  ev.index = index;
  if (layer.empty()) return ev;
  const int sw = std::clamp(layer.width, 16, 96);
  const int sh = std::clamp(layer.height, 16, 96);
  const image::Image alpha = image::resize(alpha_of(layer), sw, sh, image::Filter::kBicubic);
  const image::Image colour = image::resize(image::to_rgb(layer), sw, sh, image::Filter::kBicubic);
  const int n = sw * sh;

  std::vector<uint8_t> active(n, 0);
  double total_alpha = 0, active_count = 0, cx = 0, cy = 0, border = 0, top_bottom = 0, sat = 0;
  int min_x = sw, min_y = sh, max_x = -1, max_y = -1;
  const int band_x = std::max(1, sw / 12), band_y = std::max(1, sh / 12);
  for (int y = 0; y < sh; ++y) {
    const bool edge_row = y < 0.3 * sh || y >= 0.7 * sh;
    const bool band_row = y < band_y || y >= sh - band_y;
    for (int x = 0; x < sw; ++x) {
      const int a = alpha.at(x, y);
      total_alpha += a;
      if (edge_row) top_bottom += a;
      if (a <= 8) continue;
      active[y * sw + x] = 1;
      active_count += 1;
      cx += double(x) * a;
      cy += double(y) * a;
      if (band_row || x < band_x || x >= sw - band_x) border += a;
      min_x = std::min(min_x, x), max_x = std::max(max_x, x);
      min_y = std::min(min_y, y), max_y = std::max(max_y, y);
      const uint8_t r = colour.at(x, y, 0), g = colour.at(x, y, 1), b = colour.at(x, y, 2);
      sat += std::max({r, g, b}) - std::min({r, g, b});
    }
  }
  const double s = total_alpha > 0 ? total_alpha : 1;
  ev.coverage = clamp01(active_count / n);
  ev.bbox_area = max_x < 0 ? 0 : clamp01(double(max_x - min_x + 1) * (max_y - min_y + 1) / n);
  const double nx = cx / s / std::max(1, sw - 1), ny = cy / s / std::max(1, sh - 1);
  ev.center_score = clamp01(1 - std::hypot(nx - 0.5, ny - 0.5) / 0.7072);
  ev.border_ratio = clamp01(border / s);
  ev.fragmentation = clamp01(count_groups(active, sw, sh) / 18.0);
  ev.top_bottom_ratio = clamp01(top_bottom / s);
  ev.edge_density = clamp01(edge_density_of(image::to_grey(colour)));
  ev.saturation = active_count > 0 ? clamp01(sat / active_count / 255.0) : 0;
  return ev;
}

const std::vector<int>& LayerRoles::of(const std::string& role) const {
  if (role == "background") return background;
  if (role == "subject") return subject;
  if (role == "text") return text;
  return other;
}

LayerRoles classify_layer_roles(const std::vector<image::Image>& images) {
  LayerRoles roles;
  if (images.empty()) return roles;
  // Each layer is measured on its own, on the batch pool: a job of many large layers does
  // not make the user wait several times the download's decoding.
  std::vector<LayerEvidence> ev(images.size());
  run_batch(images.size(),
            [&](size_t i) { ev[i] = measure_layer_evidence(images[i], static_cast<int>(i)); });
  const int count = static_cast<int>(ev.size());

  int background = 0;
  for (int i = 1; i < count; ++i) {
    if (ev[i].background_score() > ev[background].background_score()) background = i;
  }
  roles.background.push_back(background);

  int subject = -1;
  for (int i = 0; i < count; ++i) {
    if (i == background) continue;
    if (subject < 0 || ev[i].subject_score() > ev[subject].subject_score()) subject = i;
  }
  if (subject >= 0 && ev[subject].subject_score() < 0.3) subject = -1;
  if (subject >= 0) roles.subject.push_back(subject);

  std::vector<int> text;
  for (int i = 0; i < count; ++i) {
    if (i == background || i == subject) continue;
    const LayerEvidence& e = ev[i];
    const bool edgy = e.edge_density >= 0.08 && e.border_ratio < 0.3;
    const bool banded = e.top_bottom_ratio >= 0.68 && e.bbox_area < 0.9 && e.fragmentation >= 0.18;
    if (edgy || banded) text.push_back(i);
  }
  std::stable_sort(text.begin(), text.end(),
                   [&](int a, int b) { return ev[a].text_score() > ev[b].text_score(); });
  if (text.size() > 3) text.resize(3);
  std::sort(text.begin(), text.end());
  roles.text = text;

  for (int i = 0; i < count; ++i) {
    if (i == background || i == subject) continue;
    if (std::find(text.begin(), text.end(), i) == text.end()) roles.other.push_back(i);
  }
  return roles;
}

}  // namespace app::layer_semantics
