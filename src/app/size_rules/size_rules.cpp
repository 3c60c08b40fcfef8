#include "app/size_rules/size_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "app/common/text.h"

namespace app::size_rules {
namespace {

constexpr double kMultiple = IMAGE2_SIZE_MULTIPLE;

// Rounds to the nearest whole number, exact halves to even.
double round_half_even(double v) { return std::nearbyint(v); }

// A whole number of pixels as int; sides far beyond any canvas are held at a bound that
// the callers' ceilings bring down again, so the conversion never overflows.
int to_pixels(double v) {
  constexpr double kBound = 1 << 30;
  if (!(v > 0)) return 0;
  return static_cast<int>(std::min(v, kBound));
}

// Step 2 of both size functions: the long side shrinks to the largest aspect.
void clamp_ratio(double& w, double& h) {
  if (w / h > IMAGE2_MAX_ASPECT) {
    w = h * IMAGE2_MAX_ASPECT;
  } else if (h / w > IMAGE2_MAX_ASPECT) {
    h = w * IMAGE2_MAX_ASPECT;
  }
}

void floor_short_side(double& w, double& h, int min_short_side) {
  double s = min_short_side / std::min(w, h);
  if (s > 1) {
    w *= s;
    h *= s;
  }
}

void cap_long_side(double& w, double& h, int max_long_side) {
  double long_side = std::max(w, h);
  if (long_side > max_long_side) {
    double s = max_long_side / long_side;
    w *= s;
    h *= s;
  }
}

bool parse_number(std::string_view text, double& out) {
  std::string t = trim(text);
  if (t.empty()) return false;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last && std::isfinite(out);
}

}  // namespace

std::string size_text(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

std::optional<std::pair<int, int>> outpaint_preset(std::string_view resolution,
                                                   std::string_view ratio) {
  std::string res = trim(resolution);
  for (char& c : res) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string key = trim(ratio);
  for (const auto& preset : OUTPAINT_SIZE_PRESETS) {
    if (key != preset.ratio) continue;
    if (res == "1K") return preset.k1;
    if (res == "2K") return preset.k2;
    if (res == "4K") return preset.k4;
    return std::nullopt;
  }
  return std::nullopt;
}

int _align_up(double value) {
  return std::max(IMAGE2_SIZE_MULTIPLE, to_pixels(round_half_even(value / kMultiple) * kMultiple));
}

int _align_down(double value) {
  return std::max(IMAGE2_SIZE_MULTIPLE, to_pixels(std::floor(value / kMultiple) * kMultiple));
}

int _align_ceil(double value) {
  return std::max(IMAGE2_SIZE_MULTIPLE, to_pixels(std::ceil(value / kMultiple) * kMultiple));
}

std::pair<int, int> _finalize_legal_size(double width, double height, int min_short_side) {
  int w = _align_up(width);
  int h = _align_up(height);
  long long area = static_cast<long long>(w) * h;
  if (area > IMAGE2_MAX_TOTAL_PIXELS) {
    double s = std::sqrt(static_cast<double>(IMAGE2_MAX_TOTAL_PIXELS) / area);
    w = _align_down(w * s);
    h = _align_down(h * s);
  }
  if (std::min(w, h) < min_short_side) {
    double s = static_cast<double>(min_short_side) / std::min(w, h);
    w = _align_up(w * s);
    h = _align_up(h * s);
  }
  area = static_cast<long long>(w) * h;
  if (area < IMAGE2_MIN_TOTAL_PIXELS) {
    double s = std::sqrt(static_cast<double>(IMAGE2_MIN_TOTAL_PIXELS) / area);
    w = _align_up(w * s);
    h = _align_up(h * s);
  }
  if (static_cast<double>(w) / h > IMAGE2_MAX_ASPECT) {
    h = _align_ceil(w / IMAGE2_MAX_ASPECT);
  } else if (static_cast<double>(h) / w > IMAGE2_MAX_ASPECT) {
    w = _align_ceil(h / IMAGE2_MAX_ASPECT);
  }
  return {w, h};
}

std::string normalize_image2_size(double width, double height, int max_long_side,
                                  int min_short_side) {
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return "auto";
  double w = width, h = height;
  clamp_ratio(w, h);
  floor_short_side(w, h, min_short_side);
  cap_long_side(w, h, max_long_side);
  if (!std::isfinite(w) || !std::isfinite(h)) return "auto";  // sides too small to scale
  int wi = std::max(2, to_pixels(round_half_even(w)));
  int hi = std::max(2, to_pixels(round_half_even(h)));
  return size_text(wi, hi);
}

std::string normalize_image2_size(std::string_view size, int max_long_side, int min_short_side) {
  const std::string text = replace_all(to_lower_ascii(trim(size)), "×", "x");
  if (text.empty() || text == "auto") return "auto";
  auto x = text.find('x');
  if (x == std::string::npos || text.find('x', x + 1) != std::string::npos) return "auto";
  double w = 0, h = 0;
  if (!parse_number(std::string_view(text).substr(0, x), w) ||
      !parse_number(std::string_view(text).substr(x + 1), h)) {
    return "auto";
  }
  return normalize_image2_size(w, h, max_long_side, min_short_side);
}

std::string layer_split_generation_size(double width, double height, int target_long_side,
                                        int min_short_side, int max_long_side, double max_upscale) {
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return "auto";
  double w = width, h = height;
  clamp_ratio(w, h);
  double target = std::min(target_long_side, max_long_side);
  double s = target / std::max(w, h);
  if (max_upscale > 0) s = std::min(s, max_upscale);
  if (s > 1) {
    w *= s;
    h *= s;
  }
  floor_short_side(w, h, min_short_side);
  cap_long_side(w, h, max_long_side);
  if (!std::isfinite(w) || !std::isfinite(h)) return "auto";
  auto [fw, fh] = _finalize_legal_size(w, h, min_short_side);
  return size_text(fw, fh);
}

}  // namespace app::size_rules
