// EXIF orientation applied to pixels: the eight combinations of mirroring and quarter turns
// that bring the stored image upright.
#include <cstring>

#include "app/image/image.h"

namespace app::image {

Image apply_orientation(const Image& img, int orientation) {
  if (orientation < 2 || orientation > 8 || img.empty()) return img;
  const bool swap = orientation >= 5;
  const int w = img.width, h = img.height, c = img.channels;
  Image out(swap ? h : w, swap ? w : h, c);
  // For each output pixel (x, y), the stored pixel it shows.
  for (int y = 0; y < out.height; ++y) {
    uint8_t* d = out.row(y);
    for (int x = 0; x < out.width; ++x, d += c) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;  // mirrored left-right
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;  // turned 180
        case 4:
          sy = h - 1 - y;
          break;  // mirrored top-bottom
        case 5:
          sx = y;
          sy = x;
          break;  // transposed
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;  // turned 90 clockwise to view
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;  // transversed
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;  // turned 90 anticlockwise to view
      }
      std::memcpy(d, img.row(sy) + size_t(sx) * c, size_t(c));
    }
  }
  return out;
}

}  // namespace app::image
