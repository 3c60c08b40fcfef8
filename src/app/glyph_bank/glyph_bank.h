// The glyph bank: every glyph of a line whose wording is known is cut out of the image
// as an additive patch (its pixels minus the estimated ground, weighted by a soft mask),
// so that outlines, glows and gradient fills travel with it; new words are then composed
// from real glyphs of the same image or of other images of one batch. Characters that no
// image shows are returned as slots for the caller to render in a font: a glyph is never
// faked. A bank belongs to one batch operation and one thread; it has no lock.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/image/image.h"
#include "app/text_toolkit/types.h"

namespace app::glyph_bank {

using text_toolkit::ColorPlane;
using text_toolkit::GreyPlane;
using text_toolkit::Mask;
using text_toolkit::Polarity;
using text_toolkit::Rect;

// A sample whose height differs from its class's reference height by more than this
// share is not borrowed.
inline constexpr double MAX_BORROW_RATIO = 0.25;

// One occurrence of one glyph.
struct GlyphSample {
  char32_t ch = 0;
  ColorPlane premult;           // difference from the ground, already weighted by the mask
  image::Plane mask;            // soft mask in [0, 1]
  Mask core;                    // undilated glyph pixels
  Mask strict;                  // pixels above 0.45 x the patch's peak magnitude
  double h = 0, w = 0;          // size of ink_box
  Rect ink_box;                 // in patch coordinates
  double swr = 0;               // stroke width ratio of `strict`
  std::array<double, 3> ink{};  // median source colour under `strict`
  std::string src;              // the image it came from
  double adv = 0;     // advance to the next glyph / line ink height (0 for lines under 8 px)
  double dy = 0;      // glyph box top - line ink-box top
  double line_h = 0;  // ink height of its line
  std::string tag;    // the text segment it came from

  double height() const { return h; }
};

// Builds a sample: `core` defaults to the non-zero pixels of `mask`; `source` (the
// patch's original pixels, same size) gives the ink colour, (0, 0, 0) without it.
GlyphSample make_sample(char32_t ch, ColorPlane premult, image::Plane mask,
                        std::optional<Mask> core = std::nullopt, const ColorPlane* source = nullptr,
                        std::string src = {}, double adv = 0, double dy = 0, double line_h = 0,
                        std::string tag = {});

// A character left for font rendering in a composed strip (strip coordinates).
struct Slot {
  char32_t ch = 0;
  double x = 0;
  double w = 0;
  double top = 0;
  double height = 0;
};

struct Composition {
  std::optional<ColorPlane> strip;  // additive patch; none when nothing could be composed
  std::vector<Slot> slots;
  // {x0, x1, top, top_measured, cells: [{ch, x0, x1, top (null for slots)}]}; empty
  // object when there is no strip.
  nlohmann::json meta = nlohmann::json::object();
};

struct ComposeOptions {
  std::optional<double> tracking;  // letter spacing / height; the bank's own by default
  std::optional<double> swr;
  std::function<double(char32_t)> measure;  // width of a missing character, <= 0: unknown
  std::optional<double> scale;
  std::function<double(const std::string&)> height_of;  // reference height of a class
  double max_ratio = MAX_BORROW_RATIO;
  std::optional<std::string> tag;
};

class GlyphBank {
 public:
  // Cuts every glyph of a line (tight ink box `ink_box`, known wording `text`) from the
  // image; returns the number of samples added (0 when the text cannot be paired).
  int harvest(const ColorPlane& rgb, const GreyPlane& grey, const Rect& ink_box,
              std::string_view text, std::optional<Polarity> polarity = std::nullopt,
              const std::string& src = {}, const std::string& tag = {});
  // The same from the 8-bit image: only the line's surroundings are made floats.
  int harvest(const image::Image& rgb, const GreyPlane& grey, const Rect& ink_box,
              std::string_view text, std::optional<Polarity> polarity = std::nullopt,
              const std::string& src = {}, const std::string& tag = {});

  void add(GlyphSample sample);
  size_t size() const;
  std::u32string chars() const;  // sorted
  const std::vector<GlyphSample>* samples(char32_t ch) const;

  // Non-space characters without a sample, each once, in order of first appearance.
  std::u32string missing(std::string_view text, double height = 0) const;
  const GlyphSample* pick(char32_t ch, double height = 0,
                          std::optional<double> swr = std::nullopt) const;
  double tracking_norm(double fallback = 0.06, const std::optional<std::string>& tag = {}) const;
  std::optional<std::array<double, 3>> ink_hint(const std::optional<std::u32string>& chars = {},
                                                const std::optional<std::string>& tag = {}) const;
  double height_hint(const std::optional<std::string>& cls = {}, double fallback = 0.0,
                     const std::optional<std::string>& tag = {}) const;
  double swr_hint(const std::optional<std::string>& tag = {},
                  const std::optional<std::string>& cls = {}) const;
  Composition compose(std::string_view text, double height,
                      const ComposeOptions& options = {}) const;

  const std::vector<double>& tracking() const { return tracking_; }

 private:
  // harvest on `sub`, the pixels of `rect` (the line's box padded and cut to the image,
  // whose size is `canvas`).
  int harvest_in(const ColorPlane& sub, const Rect& rect, std::pair<int, int> canvas,
                 const GreyPlane& grey, const Rect& ink_box, std::string_view text,
                 std::optional<Polarity> polarity, const std::string& src, const std::string& tag);
  std::map<char32_t, std::vector<GlyphSample>> samples_;
  std::vector<double> tracking_;
  std::map<std::string, std::vector<double>> tag_tracking_;
};

// A patch resized by `factor` (Lanczos per channel; unchanged when |factor - 1| < 0.02),
// sharpened with an unsharp mask (0.32, sigma 1.0) when enlarged by more than 1.12.
ColorPlane resize_patch(const ColorPlane& patch, double factor);

}  // namespace app::glyph_bank
