// Small synthetic images written as PNG into a test folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/image/image.h"
#include "support/error_text.h"

namespace inpaint_test {

inline std::filesystem::path write_image(const std::filesystem::path& path,
                                         const app::image::Image& img) {
  std::ofstream(path, std::ios::binary) << app::image::encode_png(img);
  return path;
}

// A colour gradient with every pixel distinct enough to spot a shifted copy.
inline app::image::Image gradient(int w, int h, int channels = 3) {
  app::image::Image img(w, h, channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      img.at(x, y, 0) = uint8_t(x * 7 + y);
      img.at(x, y, 1) = uint8_t(y * 5 + x * 3);
      img.at(x, y, 2) = uint8_t((x ^ y) * 11);
      if (channels == 4) img.at(x, y, 3) = 255;
    }
  return img;
}

}  // namespace inpaint_test
