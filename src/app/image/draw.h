// Drawing marks onto 8-bit images: rectangle outlines, filled rectangles and numbers in a
// small built-in bitmap font (for labels when no font file is at hand). Coordinates are
// inclusive at both ends and clipped to the image; RGB and RGBA images (alpha untouched).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "app/image/image.h"

namespace app::image {

using Rgb8 = std::array<uint8_t, 3>;

// Outline from (x0, y0) to (x1, y1), `width` pixels thick, drawn inward.
void draw_rect_outline(Image& img, int x0, int y0, int x1, int y1, Rgb8 colour, int width = 1);
// Every pixel from (x0, y0) to (x1, y1).
void fill_rect(Image& img, int x0, int y0, int x1, int y1, Rgb8 colour);

// Digits (other characters leave a blank cell) in the built-in 5 x 7 font scaled to
// `height` pixels, top-left corner at (x, y).
void draw_builtin_digits(Image& img, std::string_view text, int x, int y, int height, Rgb8 colour);
// Width in pixels of `text` drawn by draw_builtin_digits at `height`.
int builtin_digits_width(std::string_view text, int height);

}  // namespace app::image
