// Labels drawn in a real installed face, and the review sheet of a batch: one PNG with
// the before and after crop of every changed line, flagged ones framed in red, so that a
// designer checks a whole batch at a glance.
#include <algorithm>
#include <cmath>

#include "app/batch_edit/detail/internal.h"
#include "app/batch_edit/text_edit.h"
#include "app/common/fs.h"
#include "app/common/ids.h"
#include "app/image/draw.h"
#include "app/platform/paths.h"
#include "app/text_toolkit/rendering.h"

namespace app::batch_edit::detail {

namespace {

// Sans faces for digits, in order: macOS, Windows, then the free faces Linux has.
const char* const kLabelFonts[] = {
    "/System/Library/Fonts/Supplemental/Arial Bold.ttf",
    "/System/Library/Fonts/Supplemental/Arial.ttf",
    "/System/Library/Fonts/Helvetica.ttc",
    "C:/Windows/Fonts/arialbd.ttf",
    "C:/Windows/Fonts/arial.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
};

image::Image scaled(const image::Image& img, double f) {
  if (std::abs(f - 1.0) < 1e-6) return img;
  return image::resize(img, std::max(1, int(std::lround(img.width * f))),
                       std::max(1, int(std::lround(img.height * f))), image::Filter::kLanczos);
}

}  // namespace

std::string label_font(int size) {
  for (const char* path : kLabelFonts) {
    std::error_code ec;
    if (!std::filesystem::exists(platform::path_from_utf8(path), ec)) continue;
    try {
      (void)text_toolkit::load_font(path, size);
      return path;
    } catch (const std::exception&) {
    }
  }
  return {};
}

int draw_label(image::Image& img, const std::string& font, const std::string& digits, int x, int y,
               int size, image::Rgb8 colour, bool measure_only) {
  std::optional<text_toolkit::CoverageMap> alpha;
  if (!font.empty()) {
    try {
      alpha = text_toolkit::render_text_alpha(digits, font, size);
    } catch (const std::exception&) {
    }
  }
  if (!alpha) {
    if (!measure_only) {
      // The built-in 5 x 7 digits, centred on the rows a face would fill.
      image::draw_builtin_digits(img, digits, x, y + (size - size / 7 * 7) / 2, size, colour);
    }
    return font.empty() ? image::builtin_digits_width(digits, size) : size * int(digits.size());
  }
  if (!measure_only) {
    for (int yy = 0; yy < alpha->height; ++yy) {
      for (int xx = 0; xx < alpha->width; ++xx) {
        const int px = x + xx, py = y + yy;
        if (px < 0 || py < 0 || px >= img.width || py >= img.height) continue;
        const float a = std::clamp(alpha->at(xx, yy), 0.f, 1.f);
        for (int c = 0; c < 3; ++c) {
          uint8_t& v = img.at(px, py, c);
          v = uint8_t(std::lround(v * (1 - a) + colour[size_t(c)] * a));
        }
      }
    }
  }
  return alpha->width;
}

ReviewCrop review_crop(const image::Image& before, const image::Image& after, bool flagged) {
  constexpr int kMaxH = 160, kMinH = 40, kMaxW = 640;
  const int h = std::max(1, before.height);
  double f = std::clamp(double(h), double(kMinH), double(kMaxH)) / h;
  f = std::min(f, double(kMaxW) / std::max(1, before.width));
  return {scaled(before, f), scaled(after, f), flagged};
}

std::optional<std::filesystem::path> write_review_sheet(const std::vector<ReviewCrop>& rows,
                                                        const std::filesystem::path& dir) {
  if (rows.empty()) return std::nullopt;
  constexpr int kPad = 8, kFrame = 3, kLabel = 44;
  int sheet_w = 0, sheet_h = kPad;
  for (const auto& r : rows) {
    const int w = kLabel + r.before.width + kPad + r.after.width + 2 * (kFrame + kPad);
    sheet_w = std::max(sheet_w, w + 2 * kPad);
    sheet_h += std::max(r.before.height, r.after.height) + 2 * (kFrame + kPad) + kPad;
  }
  image::Image sheet(sheet_w, sheet_h, 3, 255);
  const int label_size = 18;
  const std::string font = label_font(label_size);
  int y = kPad;
  for (size_t k = 0; k < rows.size(); ++k) {
    const ReviewCrop& r = rows[k];
    const int inner_h = std::max(r.before.height, r.after.height);
    const int row_w = kLabel + r.before.width + kPad + r.after.width + 2 * (kFrame + kPad);
    const int row_h = inner_h + 2 * (kFrame + kPad);
    const image::Rgb8 frame = r.flagged ? image::Rgb8{220, 20, 20} : image::Rgb8{190, 190, 190};
    image::draw_rect_outline(sheet, kPad, y, kPad + row_w - 1, y + row_h - 1, frame, kFrame);
    const int top = y + kFrame + kPad;
    draw_label(sheet, font, std::to_string(k + 1), kPad + kFrame + 4, top, label_size,
               r.flagged ? frame : image::Rgb8{60, 60, 60}, false);
    const int bx = kPad + kFrame + kPad + kLabel;
    image::paste(sheet, r.before, bx, top);
    image::paste(sheet, r.after, bx + r.before.width + kPad, top);
    y += row_h + kPad;
  }
  const std::filesystem::path path =
      dir /
      platform::path_from_utf8(std::string(REVIEW_SHEET_NAME) + "_" + app::random_hex(8) + ".png");
  atomic_write_text(path, image::encode_png(sheet, QUICK_PNG));
  return path;
}

}  // namespace app::batch_edit::detail
