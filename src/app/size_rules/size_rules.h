// Canvas size rules of the remote image models: the size constants, the preset size
// table and the pure functions that turn a wished size into one every route of the
// gateway accepts. No state, no input or output besides the arguments.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace app::size_rules {

inline constexpr int IMAGE2_REJECT_SHORT_SIDE = 512;
inline constexpr int IMAGE2_MIN_SHORT_SIDE = 1024;
inline constexpr double IMAGE2_MAX_ASPECT = 2.8;
inline constexpr int IMAGE2_MAX_LONG_SIDE = 4096;
inline constexpr int IMAGE2_SIZE_MULTIPLE = 16;
inline constexpr long long IMAGE2_MIN_TOTAL_PIXELS = 655360;
inline constexpr long long IMAGE2_MAX_TOTAL_PIXELS = 8294400;
inline constexpr int LAYER_SPLIT_TARGET_LONG_SIDE = 3072;
inline constexpr int LAYER_SPLIT_MAX_UPSCALE = 8;

struct SizePreset {
  const char* ratio;
  std::pair<int, int> k1, k2, k4;  // width, height at "1K", "2K", "4K"
};

// The preset sizes of outpainting and page sections, ratio keys in their listing order.
inline constexpr std::array<SizePreset, 7> OUTPAINT_SIZE_PRESETS = {{
    {"1:1", {1024, 1024}, {2048, 2048}, {2880, 2880}},
    {"4:3", {1280, 960}, {2560, 1920}, {3200, 2400}},
    {"3:4", {960, 1280}, {1920, 2560}, {2400, 3200}},
    {"16:9", {1920, 1088}, {2560, 1440}, {3840, 2160}},
    {"9:16", {1088, 1920}, {1440, 2560}, {2160, 3840}},
    {"3:2", {1536, 1024}, {3072, 2048}, {3456, 2304}},
    {"2:3", {1024, 1536}, {2048, 3072}, {2304, 3456}},
}};

// The preset (width, height) for a resolution name ("1K", "2K", "4K", compared
// upper-cased after trimming) and a ratio key, or nothing when either is unknown.
std::optional<std::pair<int, int>> outpaint_preset(std::string_view resolution,
                                                   std::string_view ratio);

// Alignment to multiples of 16; results are never below 16.
// Nearest multiple, exact halves to the even multiple count (24 → 32, 40 → 32).
int _align_up(double value);
int _align_down(double value);  // at or below
int _align_ceil(double value);  // at or above

// A size whose sides are multiples of 16, within the total-pixel window, with a short
// side of at least `min_short_side` and the aspect bounded by growing the short side.
// The long side is not bounded: callers do that before.
std::pair<int, int> _finalize_legal_size(double width, double height,
                                         int min_short_side = IMAGE2_REJECT_SHORT_SIDE);

// The `size` field of every generation request: "WxH" or "auto". Text is trimmed,
// lower-cased, "×" read as "x"; anything that is not two positive numbers gives "auto".
// The ratio is clamped, the short side floored and the long side capped; sides are
// rounded (halves to even) but not aligned, so a legal user size goes out unchanged.
std::string normalize_image2_size(std::string_view size, int max_long_side = IMAGE2_MAX_LONG_SIDE,
                                  int min_short_side = IMAGE2_REJECT_SHORT_SIDE);
std::string normalize_image2_size(double width, double height,
                                  int max_long_side = IMAGE2_MAX_LONG_SIDE,
                                  int min_short_side = IMAGE2_REJECT_SHORT_SIDE);

// The generation size of one layer box: lifted towards `target_long_side` (by at most
// `max_upscale` when that is positive, never shrunk), floored, capped and finalised.
// "auto" for non-positive or non-finite sides.
std::string layer_split_generation_size(double width, double height,
                                        int target_long_side = LAYER_SPLIT_TARGET_LONG_SIDE,
                                        int min_short_side = IMAGE2_REJECT_SHORT_SIDE,
                                        int max_long_side = IMAGE2_MAX_LONG_SIDE,
                                        double max_upscale = LAYER_SPLIT_MAX_UPSCALE);

// "WxH".
std::string size_text(int width, int height);

}  // namespace app::size_rules
