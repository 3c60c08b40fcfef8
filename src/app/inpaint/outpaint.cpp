// Outpaint: the source scaled onto a preset canvas pre-filled with its rim colour, and
// the mask of the area to generate.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/inpaint/detail/files.h"
#include "app/inpaint/inpaint.h"
#include "app/platform/paths.h"
#include "app/size_rules/size_rules.h"

namespace app::inpaint {
namespace fs = std::filesystem;
using detail::round_even;
using nlohmann::json;

namespace {

std::string supported_ratios() {
  std::string out;
  for (const size_rules::SizePreset& p : size_rules::OUTPAINT_SIZE_PRESETS)
    out += (out.empty() ? "" : "、") + std::string(p.ratio);
  return out;
}

// a ÷ b of an "a:b" text with two positive numbers, else nothing.
std::optional<double> ratio_value(const std::string& ratio) {
  const size_t colon = ratio.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto part = [](const std::string& s) -> std::optional<double> {
    const std::string t = trim(s);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(v) || v <= 0) return std::nullopt;
    return v;
  };
  auto a = part(ratio.substr(0, colon)), b = part(ratio.substr(colon + 1));
  if (!a || !b) return std::nullopt;
  return *a / *b;
}

std::string text_or(const json& options, const char* key, const char* fallback) {
  std::string v = trim(string_member(options, key));
  return v.empty() ? fallback : v;
}

}  // namespace

json to_json(const InpaintRect& r) {
  return {{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}};
}

double outpaint_fraction(const json& value) {
  if (!value.is_number()) return 0.0;
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < 0) return 0.0;
  return std::min(v, OUTPAINT_MAX_EXPAND);
}

std::vector<uint8_t> rim_colour(const image::Image& rgb) {
  const int w = rgb.width, h = rgb.height;
  const int band_rows = std::min(RIM_BAND_PX, h), band_cols = std::min(RIM_BAND_PX, w);
  long long sum[3] = {0, 0, 0};
  long long count = 0;
  auto sample = [&](int x, int y) {
    for (int c = 0; c < 3; ++c) sum[c] += rgb.at(x, y, c);
    ++count;
  };
  for (int x = 0; x < w; x += 8)
    for (int y = 0; y < band_rows; ++y) sample(x, y), sample(x, h - 1 - y);
  for (int y = 0; y < h; y += 8)
    for (int x = 0; x < band_cols; ++x) sample(x, y), sample(w - 1 - x, y);
  if (count == 0) return {0, 0, 0};
  return {uint8_t(sum[0] / count), uint8_t(sum[1] / count), uint8_t(sum[2] / count)};
}

OutpaintAssets build_outpaint_assets(const fs::path& image_path, double left, double top,
                                     double right, double bottom, std::string_view ratio_text,
                                     std::string_view resolution,
                                     const std::optional<fs::path>& output_folder) {
  std::error_code ec;
  if (!fs::is_regular_file(image_path, ec))
    throw AppError(ErrorCode::kInvalidInput, "扩图的原图不存在，请重新选择");
  const image::Image source = image::to_rgba(image::read_image(image_path));
  const int sw = source.width, sh = source.height;
  left = outpaint_fraction(left), top = outpaint_fraction(top);
  right = outpaint_fraction(right), bottom = outpaint_fraction(bottom);
  const double cw = sw * (1 + left + right);

  const std::string ratio = trim(ratio_text);
  const auto target = size_rules::outpaint_preset(resolution, ratio);
  if (!target)
    throw AppError(ErrorCode::kInvalidInput, "扩图仅支持固定比例：" + supported_ratios());
  if (auto r = ratio_value(ratio);
      r && std::abs(double(sw) / sh - *r) / *r <= OUTPAINT_RATIO_TOLERANCE)
    throw AppError(ErrorCode::kInvalidInput,
                   "当前原图已是 " + ratio + " 比例，请切换成其他比例后再扩图");

  const auto [tw, th] = *target;
  const double scale = tw / cw;
  const int draw_w = int(round_even(std::max(1.0, sw * scale)));
  const int draw_h = int(round_even(std::max(1.0, sh * scale)));
  const int off_x = int(round_even(sw * left * scale));
  const int off_y = int(round_even(sh * top * scale));

  const image::Image rgb = image::to_rgb(source);
  const std::vector<uint8_t> rim = rim_colour(rgb);
  image::Image canvas(tw, th, 3);
  image::fill_rect(canvas, 0, 0, tw, th, {rim[0], rim[1], rim[2]});
  image::paste(canvas, image::resize(rgb, draw_w, draw_h, image::Filter::kLanczos), off_x, off_y);
  image::Image mask(tw, th, 4, 0);
  image::fill_rect(mask, off_x, off_y, off_x + draw_w, off_y + draw_h, {0, 0, 0, 255});

  const fs::path folder = output_folder ? *output_folder : image_path.parent_path();
  const std::string stamp = detail::new_stamp();
  OutpaintAssets out{folder / platform::path_from_utf8("outpaint-canvas-" + stamp + ".png"),
                     folder / platform::path_from_utf8("outpaint-mask-" + stamp + ".png"), tw, th};

  detail::write_png(out.canvas_path, canvas, detail::PngUse::kRequest);
  detail::write_png(out.mask_path, mask, detail::PngUse::kRequest);
  return out;
}

OutpaintAssets prepare_outpaint(const json& options, const fs::path& image_path,
                                const std::optional<fs::path>& output_folder) {
  const json o = options.is_object() ? options : json::object();
  auto fraction = [&](const char* key) { return outpaint_fraction(o.value(key, json())); };
  return build_outpaint_assets(image_path, fraction("left"), fraction("top"), fraction("right"),
                               fraction("bottom"), text_or(o, "ratio", "16:9"),
                               text_or(o, "resolution", "2K"), output_folder);
}

}  // namespace app::inpaint
