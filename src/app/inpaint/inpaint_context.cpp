// Inpaint geometry: the selection, the context crop around it and the crop's mask.
#include <algorithm>
#include <cmath>

#include "app/common/error.h"
#include "app/inpaint/detail/files.h"
#include "app/inpaint/inpaint.h"
#include "app/size_rules/size_rules.h"

namespace app::inpaint {
namespace fs = std::filesystem;
using detail::round_even;
using nlohmann::json;

InpaintRect normalize_rect(const json& rect, int width, int height, std::string_view label_view) {
  const std::string label(label_view);
  if (!rect.is_object()) throw AppError(ErrorCode::kInvalidInput, label + "格式无效");
  int edges[4];
  const char* keys[] = {"left", "top", "right", "bottom"};
  for (int i = 0; i < 4; ++i) {
    auto it = rect.find(keys[i]);
    const bool number = it != rect.end() && it->is_number() && std::isfinite(it->get<double>());
    const double v = number ? it->get<double>() : 0;
    if (!number || std::abs(v) > 1e9) throw AppError(ErrorCode::kInvalidInput, label + "坐标无效");
    edges[i] = int(round_even(v));
  }
  InpaintRect r{edges[0], edges[1], edges[2], edges[3]};
  if (r.right <= r.left || r.bottom <= r.top)
    throw AppError(ErrorCode::kInvalidInput, label + "为空，请重新框选");
  if (r.left < 0 || r.top < 0 || r.right > width || r.bottom > height)
    throw AppError(ErrorCode::kInvalidInput,
                   label + "超出画布范围（画布 " + std::to_string(width) + "×" +
                       std::to_string(height) + "，选区 " + std::to_string(r.left) + "," +
                       std::to_string(r.top) + " → " + std::to_string(r.right) + "," +
                       std::to_string(r.bottom) + "）");
  return r;
}

double clamp_padding(const json& value) {
  if (!value.is_number()) return DEFAULT_CONTEXT_PADDING;
  const double v = value.get<double>();
  if (std::isnan(v)) return DEFAULT_CONTEXT_PADDING;
  return std::clamp(v, MIN_CONTEXT_PADDING, MAX_CONTEXT_PADDING);
}

namespace {

// Widens [lo, hi) towards `minimum` within [0, limit): the low side takes the larger half
// of the deficit; room one side lacks is not given to the other.
void widen(int& lo, int& hi, int limit, int minimum) {
  const int deficit = minimum - (hi - lo);
  if (deficit <= 0) return;
  const int grow_lo = std::min(lo, (deficit + 1) / 2);
  lo -= grow_lo;
  hi += std::min(limit - hi, deficit - grow_lo);
}

}  // namespace

InpaintRect compute_context_rect(const InpaintRect& s, int doc_width, int doc_height,
                                 double padding) {
  const int short_side = std::max(1, std::min(s.width(), s.height()));
  const int pad = int(round_even(short_side * padding));
  InpaintRect r{std::max(0, s.left - pad), std::max(0, s.top - pad),
                std::min(doc_width, s.right + pad), std::min(doc_height, s.bottom + pad)};
  widen(r.left, r.right, doc_width, size_rules::IMAGE2_MIN_SHORT_SIDE);
  widen(r.top, r.bottom, doc_height, size_rules::IMAGE2_MIN_SHORT_SIDE);
  return r;
}

int default_feather_px(const InpaintRect& selection) {
  const int short_side = std::max(1, std::min(selection.width(), selection.height()));
  return int(std::clamp<long long>(round_even(short_side * FEATHER_RATIO), 1, MAX_FEATHER_PX));
}

InpaintContext build_inpaint_context(const fs::path& image_path, const json& selection,
                                     int doc_width, int doc_height, const fs::path& output_folder,
                                     double padding) {
  std::error_code ec;
  if (!fs::is_regular_file(image_path, ec))
    throw AppError(ErrorCode::kInvalidInput, "局部重绘的原图不存在，请重新选择");
  if (doc_width <= 0 || doc_height <= 0) throw AppError(ErrorCode::kInvalidInput, "画布尺寸无效");
  const InpaintRect sel = normalize_rect(selection, doc_width, doc_height, "选区");
  const image::Image canvas = image::to_rgb(image::read_image(image_path));
  if (canvas.width != doc_width || canvas.height != doc_height)
    throw AppError(ErrorCode::kInvalidInput, "画布尺寸不一致：期望 " + std::to_string(doc_width) +
                                                 "×" + std::to_string(doc_height) + "，实际 " +
                                                 std::to_string(canvas.width) + "×" +
                                                 std::to_string(canvas.height));
  const InpaintRect crop = compute_context_rect(sel, doc_width, doc_height, clamp_padding(padding));
  const image::Image cut = image::crop(canvas, crop.left, crop.top, crop.right, crop.bottom);
  return {
      detail::write_stamped_png(output_folder, "inpaint-context-", cut, detail::PngUse::kRequest),
      crop};
}

fs::path build_inpaint_mask(const InpaintRect& crop, const InpaintRect& selection,
                            const fs::path& output_folder) {
  if (crop.width() <= 0 || crop.height() <= 0)
    throw AppError(ErrorCode::kInvalidInput, "裁剪区域无效");
  if (selection.left < crop.left || selection.top < crop.top || selection.right > crop.right ||
      selection.bottom > crop.bottom)
    throw AppError(ErrorCode::kInvalidInput, "选区不在裁剪区域内，无法生成遮罩");
  image::Image mask(crop.width(), crop.height(), 4);
  image::fill_rect(mask, 0, 0, mask.width, mask.height, {0, 0, 0, 255});
  image::fill_rect(mask, selection.left - crop.left, selection.top - crop.top,
                   selection.right - crop.left, selection.bottom - crop.top, {0, 0, 0, 0});
  return detail::write_stamped_png(output_folder, "inpaint-mask-", mask, detail::PngUse::kRequest);
}

}  // namespace app::inpaint
