// The plain array types that the image text toolkit and the batch text edit share:
// rectangles with exclusive ends, grey planes and coverage maps (float planes of the
// image module), boolean masks, label planes, float colour planes and the ink polarity.
// These are values only; the operations on them live in bitmap_cv.h, detection.h and
// rendering.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/image/image.h"

namespace app::text_toolkit {

// x1 and y1 are exclusive: width x1 - x0, height y1 - y0 (the image module's crop box).
struct Rect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;

  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  long long area() const { return empty() ? 0 : (long long)width() * height(); }
  bool operator==(const Rect&) const = default;
};

// The rectangle cut to [0, width) x [0, height); it may come out empty.
Rect clamp_rect(const Rect& r, int width, int height);
// Intersection of two rectangles (empty when they do not overlap).
Rect intersect(const Rect& a, const Rect& b);
// Smallest rectangle holding both: the lesser starts and the greater ends, taken as they
// are (an empty side is not skipped).
Rect hull(const Rect& a, const Rect& b);

// Grey plane: H x W floats 0..255. Coverage map: h x w floats in [0, 1], 0 = ground.
using GreyPlane = image::Plane;
using CoverageMap = image::Plane;

// H x W booleans, row-major, one byte per pixel (0 or 1).
struct Mask {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> data;

  Mask() = default;
  Mask(int w, int h, bool fill = false) : width(w), height(h), data(size_t(w) * h, fill) {}
  bool empty() const { return width == 0 || height == 0; }
  bool at(int x, int y) const { return data[size_t(y) * width + x] != 0; }
  void set(int x, int y, bool v) { data[size_t(y) * width + x] = v ? 1 : 0; }
  size_t count() const;
};

// 32-bit labels, 0 = background.
struct LabelPlane {
  int width = 0;
  int height = 0;
  std::vector<int32_t> data;

  LabelPlane() = default;
  LabelPlane(int w, int h) : width(w), height(h), data(size_t(w) * h, 0) {}
  int32_t at(int x, int y) const { return data[size_t(y) * width + x]; }
};

// H x W x 3 floats (R, G, B interleaved, nominally 0..255; additive patches may be
// negative).
struct ColorPlane {
  int width = 0;
  int height = 0;
  std::vector<float> data;

  ColorPlane() = default;
  ColorPlane(int w, int h, float fill = 0.f) : width(w), height(h), data(size_t(w) * h * 3, fill) {}
  bool empty() const { return width == 0 || height == 0; }
  float* px(int x, int y) { return data.data() + (size_t(y) * width + x) * 3; }
  const float* px(int x, int y) const { return data.data() + (size_t(y) * width + x) * 3; }
};

// The pixels of `rect` cut to the plane (0 x 0 when nothing overlaps).
ColorPlane crop(const ColorPlane& plane, const Rect& rect);

// RGB of an 8-bit image (grey is replicated, alpha ignored) as floats.
ColorPlane to_color_plane(const image::Image& img);
// Back to 8-bit RGB: clamped to 0..255, halves to even.
image::Image to_image(const ColorPlane& plane);

// Ink darker than its ground ("dark") or lighter ("light").
enum class Polarity { kDark, kLight };

std::string_view polarity_name(Polarity p);                     // "dark" / "light"
std::optional<Polarity> parse_polarity(std::string_view text);  // none for other texts

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  bool operator==(const Rgb&) const = default;
};

}  // namespace app::text_toolkit
