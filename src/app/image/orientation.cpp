// EXIF orientation applied to pixels: the eight combinations of mirroring and quarter turns
// that bring the stored image upright.
#include <cstring>

#include "app/image/image.h"

namespace app::image {
namespace {

// Stored pixel shown at output (x, y): sx = ax x + bx y + cx, sy = ay x + by y + cy.
struct Map {
  int ax, bx, ay, by;
  bool cx_right, cy_bottom;  // cx = w - 1, cy = h - 1 (else 0)
};

// Indexed by orientation 2..8: mirrored left-right, turned 180, mirrored top-bottom,
// transposed, turned 90 clockwise to view, transversed, turned 90 anticlockwise to view.
constexpr Map kMaps[9] = {{},
                          {},
                          {-1, 0, 0, 1, true, false},
                          {-1, 0, 0, -1, true, true},
                          {1, 0, 0, -1, false, true},
                          {0, 1, 1, 0, false, false},
                          {0, 1, -1, 0, false, true},
                          {0, -1, -1, 0, true, true},
                          {0, -1, 1, 0, true, false}};

}  // namespace

Image apply_orientation(const Image& img, int orientation) {
  if (orientation < 2 || orientation > 8 || img.empty()) return img;
  const Map& m = kMaps[orientation];
  const int w = img.width, h = img.height, c = img.channels;
  const bool swap = orientation >= 5;
  Image out(swap ? h : w, swap ? w : h, c);
  // Offsets in pixels: one output step right and one down move these far in the source.
  const ptrdiff_t step_x = ptrdiff_t(m.ay) * w + m.ax;
  const ptrdiff_t step_y = ptrdiff_t(m.by) * w + m.bx;
  const ptrdiff_t origin = ptrdiff_t(m.cy_bottom ? h - 1 : 0) * w + (m.cx_right ? w - 1 : 0);
  for (int y = 0; y < out.height; ++y) {
    uint8_t* d = out.row(y);
    ptrdiff_t s = origin + step_y * y;
    for (int x = 0; x < out.width; ++x, d += c, s += step_x) {
      std::memcpy(d, img.pixels.data() + s * c, size_t(c));
    }
  }
  return out;
}

}  // namespace app::image
