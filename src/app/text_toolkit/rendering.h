// Text rendering and compositing: text drawn to coverage maps through FreeType with
// supersampling, rescaling and thickening of coverage maps, blending a map onto a
// colour plane in one ink, and glyph cut-outs as additive patches that can be pasted
// onto another ground. Coverage is always rendered in grey and blended afterwards.
//
// Functions are pure and thread-safe. A FontFace is used by one thread at a time.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/text_toolkit/types.h"

namespace app::text_toolkit {

// A scalable face opened at a pixel size. Advances and boxes are in pixels.
class FontFace {
 public:
  struct Impl;
  explicit FontFace(std::unique_ptr<Impl> impl);
  FontFace(FontFace&&) noexcept;
  FontFace& operator=(FontFace&&) noexcept;
  ~FontFace();

  int pixel_size() const;
  // Scales the open face to another pixel size (cheaper than opening it again); false
  // when the face refuses the size.
  bool set_pixel_size(int pixel_size);
  // Family and style names the face reports ("" when it reports none).
  std::string family_name() const;
  std::string style_name() const;
  double ascender() const;  // distance from the top reference line to the baseline
  // Sum of the advance widths of the characters (fractional), with the face's kerning
  // when `kerning` is set.
  double advance(std::u32string_view text, bool kerning = true) const;
  // Whether the face has a glyph for the character.
  bool has_glyph(char32_t cp) const;
  // Ink box of the drawn text relative to the top-left reference (left, ascender line);
  // none when nothing is inked.
  std::optional<Rect> ink_box(std::u32string_view text) const;
  // Draws the text in 255 (anti-aliased, max-combined) into a one-channel image with
  // its left and ascender-line reference at (x, y); the pen keeps fractional positions.
  // Returns the part of the canvas that glyph bitmaps touched (empty when none).
  Rect draw(image::Image& canvas, double x, double y, std::u32string_view text,
            bool kerning = true) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens face `index` of a font file (0 = first face of a collection) at `pixel_size`.
// Throws AppError(kInvalidInput) when the file or the face cannot be opened.
FontFace load_font(const std::string& path, int pixel_size, int index = 0);

// Pixel size at which text of `size` is drawn before reduction: size * supersample,
// halves to even, at least 4 (saturating at INT_MAX for NaN and huge sizes).
int render_pixel_size(double size, int supersample);

// Largest map resize_alpha and the renderers make: the image decoder's own pixel cap.
inline constexpr int64_t RESIZE_ALPHA_MAX_PIXELS = image::DecodeOptions{}.max_pixels;

// Tight coverage map of the text at `size` pixels, drawn at size * supersample and
// reduced by area averaging; none for text without ink, and for a size or text whose
// canvas would pass 2^31 pixels or, reduced by the supersample, RESIZE_ALPHA_MAX_PIXELS.
// Throws like load_font.
std::optional<CoverageMap> render_text_alpha(std::string_view text, const std::string& font_path,
                                             double size, int supersample = 8, int index = 0);

// Classes "cjk" and "latin" of render_mixed_alpha; the function's answer "cjk" or ""
// reads as "cjk", anything else as "latin".
using ClassFunction = std::function<std::string(char32_t)>;

// Like render_text_alpha with the font of each character picked by its class (paths
// and face indices keyed "cjk" / "latin"), no kerning between characters. None when no
// path exists, a face fails to open or nothing is inked.
std::optional<CoverageMap> render_mixed_alpha(std::string_view text,
                                              const std::map<std::string, std::string>& paths,
                                              double size, const ClassFunction& class_of = {},
                                              int supersample = 8,
                                              const std::map<std::string, int>& indices = {});

// out = plane * (1 - a) + ink * a inside the overlap of the map placed at (left, top).
ColorPlane composite_text(const ColorPlane& plane, const CoverageMap& alpha,
                          const std::array<float, 3>& ink, int left, int top);

// Lanczos rescale of a map by `scale` (sides rounded halves to even, at least 1); the
// map itself when it is empty, |scale - 1| < 0.03 or the scale is not finite; an empty
// map when the result would exceed RESIZE_ALPHA_MAX_PIXELS.
CoverageMap resize_alpha(const CoverageMap& alpha, double scale);

// Stroke width ratio of a mask: (2 * pixels / boundary pixels) / height, with the
// boundary the pixels that a 3 x 3 erosion (edges replicated) removes and the height
// the rows from the mask's top to its bottom row. 0 for fewer than 4 pixels, a height
// under 2 or a boundary of fewer than 4 pixels.
double stroke_width_ratio(const Mask& mask);
// The same ratio for a coverage map's ink (coverage > 0.5) over the map's height, or
// over `height` when a positive one is given; 0 when the boundary has fewer than 4
// pixels.
double stroke_width_ratio(const CoverageMap& alpha, std::optional<double> height = std::nullopt);

// Grey-level dilation that brings the map's stroke width ratio (over `height`, as
// above) towards `target_swr`, by at most `max_grow` pixels per side; never thins.
CoverageMap thicken_alpha(const CoverageMap& alpha, double target_swr,
                          std::optional<double> height = std::nullopt, int max_grow = 3);

struct PremultPatch {
  ColorPlane patch;   // difference to the ground, weighted by `mask`
  image::Plane mask;  // dilated (and feathered) weights in [0, 1]
  Mask core;          // undilated glyph pixels, where glyph boxes are measured
};

struct PremultOptions {
  int grow = 1;
  double feather = 0.9;
  double ratio = 0.12;
  double floor = 6.0;
  std::optional<Mask> mask_hint;  // used as the core when given
};

// Cuts a glyph off its ground: rgb and ground are patches of the same size.
PremultPatch glyph_premult(const ColorPlane& rgb, const ColorPlane& ground,
                           const PremultOptions& options = {});

// Adds an additive patch at (left, top), cut to the plane, then clamps to [0, 255].
ColorPlane paste_premult(const ColorPlane& plane, const ColorPlane& patch, int left, int top);

}  // namespace app::text_toolkit
