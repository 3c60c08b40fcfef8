// Inpaint after the gateway: the answer stretched back to the crop, the selection cut
// out and feathered into an RGBA patch; and the pipeline's view of an inpaint body.
#include <algorithm>
#include <cmath>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/inpaint/detail/files.h"
#include "app/inpaint/inpaint.h"
#include "app/platform/paths.h"

namespace app::inpaint {
namespace fs = std::filesystem;
using detail::round_even;
using nlohmann::json;

image::Image feather_alpha(int width, int height, double feather) {
  image::Image alpha(std::max(0, width), std::max(0, height), 1, 255);
  const double whole = std::isfinite(feather) ? std::max(0.0, std::trunc(feather)) : 0.0;
  const long long f = static_cast<long long>(std::min<double>(whole, 1 << 30));
  if (f == 0 || f * 2 >= std::min(width, height)) return alpha;
  // Ring k (its distance from the nearest edge) has 255 × k ÷ f; rings from f on are 255.
  std::vector<uint8_t> ring(static_cast<size_t>(f));
  for (long long k = 0; k < f; ++k) ring[size_t(k)] = uint8_t(round_even(255.0 * k / f));
  for (int y = 0; y < height; ++y) {
    uint8_t* row = alpha.row(y);
    const int dy = std::min(y, height - 1 - y);
    for (int x = 0; x < width; ++x) {
      const int k = std::min(dy, std::min(x, width - 1 - x));
      if (k < f) row[x] = ring[size_t(k)];
    }
  }
  return alpha;
}

InpaintPatch compose_inpaint_patch(const fs::path& result_path, const InpaintRect& crop,
                                   const InpaintRect& selection, const fs::path& output_folder,
                                   std::optional<int> feather) {
  std::error_code ec;
  if (!fs::is_regular_file(result_path, ec))
    throw AppError(ErrorCode::kInvalidInput, "重绘结果文件不存在");
  if (crop.width() <= 0 || crop.height() <= 0)
    throw AppError(ErrorCode::kInvalidInput, "裁剪区域无效");
  if (selection.width() <= 0 || selection.height() <= 0)
    throw AppError(ErrorCode::kInvalidInput, "选区无效");
  if (selection.left < crop.left || selection.top < crop.top || selection.right > crop.right ||
      selection.bottom > crop.bottom)
    throw AppError(ErrorCode::kInvalidInput, "选区不在裁剪区域内，无法生成补丁");

  image::Image result;
  try {
    result = image::to_rgb(image::read_image(result_path));
  } catch (const AppError& e) {
    // The gateway answered and charged; this is not the user's input.
    throw AppError(ErrorCode::kUpstream, "重绘结果图片无法读取，请确认调用记录后再重试",
                   json::object(), e.user_text() + " " + e.detail());
  }
  if (result.width != crop.width() || result.height != crop.height())
    result = image::resize(result, crop.width(), crop.height(), image::Filter::kLanczos);
  const int x0 = selection.left - crop.left, y0 = selection.top - crop.top;
  const image::Image cut =
      image::crop(result, x0, y0, x0 + selection.width(), y0 + selection.height());
  const int f = feather ? *feather : default_feather_px(selection);
  const image::Image patch =
      image::with_alpha(cut, feather_alpha(selection.width(), selection.height(), f));
  return {detail::write_stamped_png(output_folder, "inpaint-patch-", patch, detail::PngUse::kKept),
          selection};
}

namespace {

int whole_size(const json& document, const char* key) {
  auto it = document.find(key);
  if (it == document.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  return std::isfinite(v) && std::abs(v) < 1e9 ? int(std::trunc(v)) : 0;
}

// The selection edges with the fraction dropped (normalize_rect has checked them).
InpaintRect truncated(const json& selection) {
  auto edge = [&](const char* key) { return int(std::trunc(selection.at(key).get<double>())); };
  return {edge("left"), edge("top"), edge("right"), edge("bottom")};
}

}  // namespace

InpaintPlan prepare_inpaint(const json& options, const fs::path& image_path,
                            const fs::path& results_folder) {
  if (!options.is_object()) throw AppError(ErrorCode::kInvalidInput, "局部重绘参数无效");
  const json document = options.value("document", json::object());
  if (!document.is_object()) throw AppError(ErrorCode::kInvalidInput, "画布信息无效");
  const json refs = options.value("reference_files", json::array());
  if (!refs.is_array()) throw AppError(ErrorCode::kInvalidInput, "参考素材格式无效");

  InpaintPlan plan;
  for (const json& r : refs) {
    const std::string text = r.is_string() ? trim(r.get<std::string>()) : "";
    if (!text.empty()) plan.extra_references.push_back(platform::path_to_utf8(expand_home(text)));
  }
  if (plan.extra_references.size() > 1)
    throw AppError(ErrorCode::kInvalidInput, "参考素材最多 1 张");
  for (const std::string& r : plan.extra_references) {
    std::error_code ec;
    if (!fs::is_regular_file(platform::path_from_utf8(r), ec))

      throw AppError(ErrorCode::kInvalidInput, "有参考素材不存在，请重新选择");
  }

  const json selection = options.value("selection", json());
  plan.context = build_inpaint_context(image_path, selection, whole_size(document, "width"),
                                       whole_size(document, "height"), results_folder,
                                       clamp_padding(options.value("padding", json())));
  plan.selection = truncated(selection);
  plan.mask_path = build_inpaint_mask(plan.context.crop_rect, plan.selection, results_folder);
  plan.document_id = trim(scalar_member(document, "id"));
  plan.document_name = trim(scalar_member(document, "name"));
  const json feather = options.value("feather_px", json());
  plan.feather_px = feather.is_number() && std::isfinite(feather.get<double>())
                        ? int(std::clamp(feather.get<double>(), 0.0, 1e6))
                        : default_feather_px(plan.selection);
  return plan;
}

std::string InpaintPlan::size() const {
  return std::to_string(context.crop_rect.width()) + "x" +
         std::to_string(context.crop_rect.height());
}

std::string inpaint_prompt_constraint(const InpaintPlan& plan) {
  const InpaintRect& c = plan.context.crop_rect;
  const InpaintRect& s = plan.selection;
  return "局部重绘约束：第一张图是需要修改的画布裁剪图，画面中 " + std::to_string(s.left - c.left) +
         "," + std::to_string(s.top - c.top) + " 到 " + std::to_string(s.right - c.left) + "," +
         std::to_string(s.bottom - c.top) +
         " 像素范围内的区域需要重绘，范围外的所有像素必须与原图逐像素保持一致，不得移动构图、不得改"
         "变物体位置与比例、不得重绘范围外的任何内容。";
}

}  // namespace app::inpaint
