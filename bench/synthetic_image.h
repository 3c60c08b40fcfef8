// Synthetic pictures for the benchmarks: gradients, soft shapes and sensor-like noise, so
// they compress like photographs or generated product images.
#pragma once

#include <cstdint>

#include "app/image/image.h"

namespace bench {

// A w×h picture with 3 or 4 channels (the alpha an opaque disc with a soft rim).
inline app::image::Image synthetic_photo(int w, int h, int channels) {
  app::image::Image out(w, h, channels);
  uint32_t seed = 987654321u;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      int noise = static_cast<int>(seed >> 27) - 16;
      int dx = x - w / 2, dy = y - h / 3;
      int blob = (dx * dx + dy * dy) < (w * w / 16) ? 60 : 0;
      auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
      out.at(x, y, 0) = clamp(x * 200 / w + blob + noise);
      out.at(x, y, 1) = clamp(y * 180 / h + 30 + noise);
      out.at(x, y, 2) = clamp(((x / 97 + y / 89) % 2) * 40 + 90 - blob / 2 + noise);
      if (channels == 4) {
        int r2 = dx * dx + (y - h / 2) * (y - h / 2);
        out.at(x, y, 3) = r2 < (w * w / 9) ? 255 : r2 < (w * w / 7) ? 128 : 0;
      }
    }
  }
  return out;
}

}  // namespace bench
