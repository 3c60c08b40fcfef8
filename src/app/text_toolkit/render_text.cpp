// Supersampled text rendering: draw at size * supersample on a generous canvas, crop
// to the ink above 0.05 and reduce by area averaging.
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/common/error.h"
#include "app/text_toolkit/char_class.h"
#include "app/text_toolkit/detail/pixel_box.h"
#include "app/text_toolkit/rendering.h"
#include "app/text_toolkit/stats.h"

namespace app::text_toolkit {
namespace {

// Crop of the canvas to its values above 0.05 (canvas / 255), reduced by `ss`. Only
// `drawn` can hold ink, so only it is searched.
std::optional<CoverageMap> crop_and_reduce(const image::Image& canvas, const Rect& drawn, int ss) {
  // value / 255 > 0.05 holds exactly for 8-bit values of 13 and above.
  const uint8_t min_value = 13;
  const std::optional<Rect> found =
      detail::pixel_box(drawn, [&](int x, int y) { return canvas.row(y)[x] >= min_value; });
  if (!found) return std::nullopt;
  const Rect box = *found;
  CoverageMap crop(box.width(), box.height());
  for (int y = 0; y < crop.height; ++y) {
    const uint8_t* row = canvas.row(box.y0 + y) + box.x0;
    float* out = crop.row(y);
    for (int x = 0; x < crop.width; ++x) out[x] = row[x] / 255.f;
  }
  const int ss_safe = std::max(1, ss);
  const int w = std::max(1, crop.width / ss_safe);
  const int h = std::max(1, crop.height / ss_safe);
  if (w == crop.width && h == crop.height) return crop;
  return image::resize(crop, w, h, image::Filter::kBox);
}

// A canvas past 2^31 pixels (2 GiB of grey) would overflow the image's int sides long
// before any real line of text needs it, and a canvas that reduces by `ss` to a map past
// the decoder's pixel cap makes an output no image could hold; such sizes and texts give
// no map.
bool canvas_fits(double width, double height, int ss) {
  const double max_pixels =
      std::min(2147483648.0, double(RESIZE_ALPHA_MAX_PIXELS) * std::max(1, ss) * std::max(1, ss));
  return width > 0 && height > 0 && width <= max_pixels && height <= max_pixels &&
         width * height <= max_pixels;
}

}  // namespace

int render_pixel_size(double size, int supersample) {
  const double px = size * supersample;
  // NaN and sizes past the int range saturate; no canvas of that size is ever drawn.
  if (!(px < 2147483647.0)) return std::numeric_limits<int>::max();
  return int(std::max<long long>(4, round_half_even(px)));
}

std::optional<CoverageMap> render_text_alpha(std::string_view text, const std::string& font_path,
                                             double size, int supersample, int index) {
  const std::u32string chars = utf8_to_u32(text);
  if (chars.empty()) return std::nullopt;
  const int px = render_pixel_size(size, supersample);
  if (!canvas_fits(double(px) * double(chars.size() + 3), 4.0 * px, supersample))
    return std::nullopt;
  const FontFace face = load_font(font_path, px, index);
  image::Image canvas(px * int(chars.size() + 3), 4 * px, 1);
  const Rect drawn = face.draw(canvas, px, px, chars);
  return crop_and_reduce(canvas, drawn, supersample);
}

std::optional<CoverageMap> render_mixed_alpha(std::string_view text,
                                              const std::map<std::string, std::string>& paths,
                                              double size, const ClassFunction& class_of,
                                              int supersample,
                                              const std::map<std::string, int>& indices) {
  const std::u32string chars = utf8_to_u32(text);
  if (chars.empty()) return std::nullopt;
  const int px = render_pixel_size(size, supersample);
  if (!canvas_fits(3.0 * px, 4.0 * px, supersample)) return std::nullopt;  // the smallest
  auto path_for = [&](const std::string& cls) -> const std::string* {
    for (const std::string& key : {cls, std::string("cjk"), std::string("latin")}) {
      auto it = paths.find(key);
      if (it != paths.end() && !it->second.empty()) return &it->second;
    }
    return nullptr;
  };

  struct Placed {
    char32_t cp;
    const FontFace* face;
    double advance;
  };
  std::map<std::pair<std::string, int>, FontFace> faces;
  std::vector<Placed> placed;
  double total = 0.0;
  for (char32_t cp : chars) {
    const std::string answer = class_of ? class_of(cp) : char_class(cp);
    const std::string cls = (answer.empty() || answer == "cjk") ? "cjk" : "latin";
    const std::string* path = path_for(cls);
    if (!path) return std::nullopt;
    auto idx_it = indices.find(cls);
    const int index = idx_it != indices.end() ? idx_it->second : 0;
    const auto key = std::make_pair(*path, index);
    auto it = faces.find(key);
    if (it == faces.end()) {
      try {
        it = faces.emplace(key, load_font(*path, px, index)).first;
      } catch (const AppError&) {
        return std::nullopt;
      }
    }
    const char32_t one[1] = {cp};
    const double adv = it->second.advance(std::u32string_view(one, 1), false);
    placed.push_back({cp, &it->second, adv});
    total += adv;
  }
  if (!(total > 0.0)) return std::nullopt;
  if (!canvas_fits(std::floor(total) + 3.0 * px, 4.0 * px, supersample)) return std::nullopt;

  image::Image canvas(int(total) + 3 * px, 4 * px, 1);
  double pen = px;
  Rect drawn{canvas.width, canvas.height, 0, 0};
  for (const Placed& p : placed) {
    const char32_t one[1] = {p.cp};
    const Rect r = p.face->draw(canvas, pen, px, std::u32string_view(one, 1), false);
    if (!r.empty()) drawn = hull(drawn, r);
    pen += p.advance;
  }
  return crop_and_reduce(canvas, drawn.empty() ? Rect{} : drawn, supersample);
}

}  // namespace app::text_toolkit
