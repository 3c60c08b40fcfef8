#include <algorithm>
#include <cmath>

#include "app/glyph_bank/glyph_bank.h"
#include "app/text_toolkit/rendering.h"
#include "app/text_toolkit/stats.h"

namespace app::glyph_bank {

using namespace text_toolkit;

GlyphSample make_sample(char32_t ch, ColorPlane premult, image::Plane mask,
                        std::optional<Mask> core, const ColorPlane* source, std::string src,
                        double adv, double dy, double line_h, std::string tag) {
  GlyphSample s;
  s.ch = ch;
  const int w = premult.width, h = premult.height;
  if (core) {
    s.core = std::move(*core);
  } else {
    s.core = Mask(mask.width, mask.height);
    for (size_t i = 0; i < mask.data.size(); ++i) s.core.data[i] = mask.data[i] != 0.f;
  }
  float peak = 0.f;
  std::vector<float> mag(size_t(w) * h);
  for (size_t i = 0; i < mag.size(); ++i) {
    const float* p = premult.data.data() + i * 3;
    mag[i] = std::max({std::abs(p[0]), std::abs(p[1]), std::abs(p[2])});
    peak = std::max(peak, mag[i]);
  }
  s.strict = Mask(w, h);
  if (peak > 0.f) {
    for (size_t i = 0; i < mag.size(); ++i) s.strict.data[i] = mag[i] > 0.45f * peak;
  }
  s.ink_box = Rect{0, 0, w, h};
  if (s.core.count() >= 4) {
    Rect box{s.core.width, s.core.height, 0, 0};
    for (int y = 0; y < s.core.height; ++y) {
      for (int x = 0; x < s.core.width; ++x) {
        if (!s.core.at(x, y)) continue;
        box = Rect{std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1),
                   std::max(box.y1, y + 1)};
      }
    }
    s.ink_box = box;
  }
  s.h = s.ink_box.height();
  s.w = s.ink_box.width();
  s.swr = stroke_width_ratio(s.strict);
  if (source && source->width == w && source->height == h && s.strict.count() >= 3) {
    for (int c = 0; c < 3; ++c) {
      std::vector<float> v;
      for (size_t i = 0; i < s.strict.data.size(); ++i) {
        if (s.strict.data[i]) v.push_back(source->data[i * 3 + c]);
      }
      s.ink[c] = median(std::move(v));
    }
  }
  s.premult = std::move(premult);
  s.mask = std::move(mask);
  s.src = std::move(src);
  s.adv = adv;
  s.dy = dy;
  s.line_h = line_h;
  s.tag = std::move(tag);
  return s;
}

ColorPlane resize_patch(const ColorPlane& patch, double factor) {
  if (std::abs(factor - 1.0) < 0.02 || patch.empty()) return patch;
  const int nw = std::max<long long>(1, round_half_even(patch.width * factor));
  const int nh = std::max<long long>(1, round_half_even(patch.height * factor));
  ColorPlane out(nw, nh);
  for (int c = 0; c < 3; ++c) {
    image::Plane ch(patch.width, patch.height);
    for (size_t i = 0; i < ch.data.size(); ++i) ch.data[i] = patch.data[i * 3 + c];
    image::Plane r = image::resize(ch, nw, nh, image::Filter::kLanczos);
    if (factor > 1.12) {
      const image::Plane blur = image::gaussian_blur(r, 1.0);
      for (size_t i = 0; i < r.data.size(); ++i) r.data[i] += 0.32f * (r.data[i] - blur.data[i]);
    }
    for (size_t i = 0; i < r.data.size(); ++i) out.data[i * 3 + c] = r.data[i];
  }
  return out;
}

}  // namespace app::glyph_bank
