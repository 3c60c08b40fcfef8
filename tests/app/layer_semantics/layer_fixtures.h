// Synthetic layer images of the kinds a layer job returns.
#pragma once

#include <filesystem>
#include <string>

#include "app/common/fs.h"
#include "app/image/image.h"

namespace layer_fixtures {

inline constexpr int kSide = 200;

// A fully opaque background, a soft vertical grey ramp.
inline app::image::Image background() {
  app::image::Image img(kSide, kSide, 4, 255);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const uint8_t v = static_cast<uint8_t>(180 + y / 10);
      img.at(x, y, 0) = v, img.at(x, y, 1) = v, img.at(x, y, 2) = v;
    }
  }
  return img;
}

// A saturated red disc in the middle.
inline app::image::Image product() {
  app::image::Image img(kSide, kSide, 4, 0);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      if ((x - 100) * (x - 100) + (y - 100) * (y - 100) > 55 * 55) continue;
      img.at(x, y, 0) = 230, img.at(x, y, 1) = 20, img.at(x, y, 2) = 30, img.at(x, y, 3) = 255;
    }
  }
  return img;
}

// Lines of white glyph-like strokes: a title block at the top, a caption block at the bottom.
inline app::image::Image text() {
  app::image::Image img(kSide, kSide, 4, 0);
  for (int line : {10, 28, 46, 148, 166, 184}) {
    for (int x0 = 16; x0 + 4 < 184; x0 += 9) {
      app::image::fill_rect(img, x0, line, x0 + 4, line + 10, {255, 255, 255, 255});
    }
  }
  return img;
}

// A small muted square off-centre.
inline app::image::Image element(uint8_t r = 90, uint8_t g = 90, uint8_t b = 110) {
  app::image::Image img(kSide, kSide, 4, 0);
  app::image::fill_rect(img, 150, 60, 170, 80, {r, g, b, 255});
  return img;
}

inline std::string save(const std::filesystem::path& path, const app::image::Image& img) {
  app::atomic_write_text(path, app::image::encode_png(img));
  return path.string();
}

}  // namespace layer_fixtures
