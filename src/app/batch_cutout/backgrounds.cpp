// Placing a cutout: on a solid colour (fit or cover) or into a transparent canvas.
#include <algorithm>
#include <cmath>

#include "app/batch_cutout/batch_cutout.h"
#include "app/common/error.h"
#include "app/image/image.h"

namespace app::batch_cutout {
namespace {

// Nearest integer, halves to even (the default rounding mode).
int round_even(double v) { return static_cast<int>(std::nearbyint(v)); }

image::Image decode_rgba(std::string_view png) { return image::to_rgba(image::decode(png)); }

void require_size(int width, int height) {
  if (width < 1 || height < 1) throw AppError(ErrorCode::kInvalidInput, "输出尺寸无效");
}

// `img` resized by `scale` with Lanczos (RGBA is resampled premultiplied).
image::Image scaled(const image::Image& img, double scale) {
  int w = std::max(1, round_even(img.width * scale));
  int h = std::max(1, round_even(img.height * scale));
  if (w == img.width && h == img.height) return img;
  return image::resize(img, w, h, image::Filter::kLanczos);
}

image::Image solid(int width, int height, Rgb c) {
  image::Image out(width, height, 3);
  for (size_t i = 0; i < out.pixels.size(); i += 3) {
    out.pixels[i] = c.r;
    out.pixels[i + 1] = c.g;
    out.pixels[i + 2] = c.b;
  }
  return out;
}

}  // namespace

std::string apply_white_background(std::string_view png, std::optional<int> width,
                                   std::optional<int> height, Rgb background,
                                   std::string_view fit_mode) {
  const image::Image src = decode_rgba(png);
  const int cw = width.value_or(src.width);
  const int ch = height.value_or(src.height);
  require_size(cw, ch);
  const auto flat = [&](const image::Image& img) {
    return image::flatten(img, background.r, background.g, background.b);
  };
  image::Image canvas;
  if (cw == src.width && ch == src.height) {
    canvas = flat(src);
  } else if (fit_mode == "cover") {
    double scale = std::max(double(cw) / src.width, double(ch) / src.height);
    image::Image big = scaled(src, scale);
    int x0 = (big.width - cw) / 2;
    int y0 = (big.height - ch) / 2;
    canvas = solid(cw, ch, background);
    image::paste(canvas, flat(image::crop(big, x0, y0, x0 + cw, y0 + ch)), 0, 0);
  } else {
    double scale = std::min(double(cw) / src.width, double(ch) / src.height);
    image::Image small = scaled(src, scale);
    canvas = solid(cw, ch, background);
    image::paste(canvas, flat(small), (cw - small.width) / 2, (ch - small.height) / 2);
  }
  return image::encode_png(canvas, {.level = 0});
}

std::string fit_transparent(std::string_view png, int width, int height) {
  require_size(width, height);
  const image::Image src = decode_rgba(png);
  double scale = std::min(double(width) / src.width, double(height) / src.height);
  image::Image placed = scaled(src, scale);
  image::Image canvas(width, height, 4, 0);
  // Copied as they are: the cutout's own alpha already says how much of each pixel shows.
  image::paste(canvas, placed, (width - placed.width) / 2, (height - placed.height) / 2);
  return image::encode_png(canvas, {.level = 0});
}

}  // namespace app::batch_cutout
