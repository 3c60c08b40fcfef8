// Background reconstruction: filling the hole left by erased text from the ground around
// it, the smooth ground colour under a text patch, and the mask of light neutral pixels.
//
// Flat and linearly graded grounds (cards, capsules) are filled row by row from cleaned
// samples on both sides of the hole (the band method); busy grounds (photographs,
// textures) by diffusion. Functions are pure and thread-safe; inputs are never changed.
#pragma once

#include <array>
#include <optional>

#include "app/image/image.h"
#include "app/text_toolkit/types.h"

namespace app::text_toolkit {

// Pixels next to the hole that the band method never samples (the old ink's faint fringe).
inline constexpr int BAND_SKIP = 2;
// Largest ground spread (ring MAD) for which the band method is chosen.
inline constexpr double BAND_MAD_LIMIT = 24.0;

enum class FillMethod { kNone, kBand, kDiffusion };

// Per-channel median of the ring 2..12 pixels around the hole (base) and the median of
// the pixels' largest channel deviation from it (mad). None when the ring (or, for a
// ring under 16 pixels, everything within reach outside the hole) has fewer than 4
// pixels.
struct GroundStats {
  std::array<float, 3> base{};
  double mad = 0.0;
};
std::optional<GroundStats> ring_ground_stats(const ColorPlane& plane, const Mask& hole,
                                             int skip = BAND_SKIP, int ring = 10);

// Fills the hole (true = replace) from its surroundings. With feather > 0 the hole grows
// by ceil(feather) + 1 pixels and is blended in with soft edges. Outside the grown hole
// the result equals the input. `method`, when given, receives the method used (kNone
// for an empty hole, or a hole whose size is not the plane's, which changes nothing).
ColorPlane rebuild_background(const ColorPlane& plane, const Mask& hole, double feather = 0.0,
                              FillMethod* method = nullptr);
// The same on the caller's plane, which is changed only inside the grown hole. The
// pure form above costs a copy of the whole plane, which for a large image takes longer
// than the fill itself.
void rebuild_background_in_place(ColorPlane& plane, const Mask& hole, double feather = 0.0,
                                 FillMethod* method = nullptr);
// The same with a soft hole of weights in [0, 1] (a mask whose largest value exceeds 1
// is read as 8-bit and divided by 255): pixels above 0.4 are filled and blended in by
// their weight, all others stay as they are. No feathering. The mask must have the plane's size.
ColorPlane rebuild_background(const ColorPlane& plane, const image::Plane& soft_hole,
                              FillMethod* method = nullptr);

// Smooth ground colour under a text patch: medians of tile x tile ground tiles (pixels
// outside `ink` when given) enlarged bilinearly, then refined by planar fits over the
// pixels closest to the estimate, so that a linear gradient comes out exact.
ColorPlane estimate_bg_rgb(const ColorPlane& plane, const std::optional<Mask>& ink = std::nullopt,
                           int tile = 16);

// Light, nearly neutral pixels: the largest channel above thr_ratio times the plane's
// largest and a channel spread below max_spread (white text on coloured ground).
Mask neutral_light_mask(const ColorPlane& plane, double thr_ratio = 0.72, double max_spread = 40.0);

}  // namespace app::text_toolkit
