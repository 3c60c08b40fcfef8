#include "app/image/draw.h"

#include <algorithm>

namespace app::image {
namespace {

// Rows of each digit, 5 bits wide (most significant bit on the left).
constexpr uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}};

int cell_scale(int height) { return std::max(1, height / 7); }

}  // namespace

void fill_rect(Image& img, int x0, int y0, int x1, int y1, Rgb8 colour) {
  if (img.channels < 3) return;
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, img.width - 1);
  y1 = std::min(y1, img.height - 1);
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      for (int c = 0; c < 3; ++c) img.at(x, y, c) = colour[size_t(c)];
    }
  }
}

void draw_rect_outline(Image& img, int x0, int y0, int x1, int y1, Rgb8 colour, int width) {
  if (x1 < x0 || y1 < y0) return;
  for (int k = 0; k < width; ++k) {
    const int a = x0 + k, b = y0 + k, c = x1 - k, d = y1 - k;
    if (c < a || d < b) break;
    fill_rect(img, a, b, c, b, colour);
    fill_rect(img, a, d, c, d, colour);
    fill_rect(img, a, b, a, d, colour);
    fill_rect(img, c, b, c, d, colour);
  }
}

int builtin_digits_width(std::string_view text, int height) {
  return int(text.size()) * 6 * cell_scale(height) - (text.empty() ? 0 : cell_scale(height));
}

void draw_builtin_digits(Image& img, std::string_view text, int x, int y, int height, Rgb8 colour) {
  const int s = cell_scale(height);
  for (size_t k = 0; k < text.size(); ++k) {
    const char ch = text[k];
    if (ch < '0' || ch > '9') continue;
    const int left = x + int(k) * 6 * s;
    for (int r = 0; r < 7; ++r) {
      for (int col = 0; col < 5; ++col) {
        if (kDigits[ch - '0'][r] & (0x10 >> col))
          fill_rect(img, left + col * s, y + r * s, left + col * s + s - 1, y + r * s + s - 1,
                    colour);
      }
    }
  }
}

}  // namespace app::image
