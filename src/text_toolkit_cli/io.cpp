#include <algorithm>
#include <charconv>
#include <filesystem>

#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/platform/paths.h"
#include "app/text_toolkit/stats.h"
#include "operations.h"

namespace app::text_toolkit::cli {

const std::vector<OperationEntry>& operations() {
  static const std::vector<OperationEntry> all = [] {
    std::vector<OperationEntry> out;
    add_bitmap_operations(out);
    add_render_operations(out);
    add_erase_operations(out);
    add_font_operations(out);
    return out;
  }();
  return all;
}

const OperationEntry* find_operation(const std::string& name) {
  for (const OperationEntry& op : operations())
    if (canonical(op.name) == canonical(name)) return &op;
  return nullptr;
}

Param rect_param(const char* help) { return {"rect", Kind::kRect, "", help}; }

Param polarity_param() {
  return {"polarity", Kind::kPolarity, "",
          "ink polarity dark|light (default: judged from the pixels)"};
}

Param out_param(const char* help, bool required) { return {"out", Kind::kOut, "", help, required}; }

std::string num(double v) {
  char buf[32];
  const auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

image::Image read_image_file(const std::string& path) {
  return image::read_image(platform::path_from_utf8(path));
}

GreyPlane read_grey(const std::string& path) { return luminance(read_image_file(path)); }

CoverageMap read_coverage_map(const std::string& path) {
  GreyPlane g = read_grey(path);
  for (float& v : g.data) v /= 255.f;
  return g;
}

Rect image_rect(const Args& args, int width, int height, const std::string& name) {
  const std::optional<Rect> r = args.rect(name);
  if (!r) return Rect{0, 0, width, height};
  const std::string given = *args.text(name);
  if (r->x1 <= r->x0 || r->y1 <= r->y0)
    throw UsageError(args.spelled(name) + " " + given +
                     " is inverted or empty: x1 and y1 must be greater than x0 and y0");
  const Rect clamped = clamp_rect(*r, width, height);
  if (clamped.empty())
    throw UsageError(args.spelled(name) + " " + given + " lies outside the " +
                     std::to_string(width) + "x" + std::to_string(height) + " image");
  return clamped;
}

void write_image(const std::string& path, const image::Image& img) {
  const std::filesystem::path file = platform::path_from_utf8(path);
  const std::string ext = to_lower_ascii(file.extension().string());
  std::string bytes;
  if (ext == ".jpg" || ext == ".jpeg") {
    bytes = image::encode_jpeg(img);
  } else if (ext == ".webp") {
    bytes = image::encode_webp(img);
  } else {
    bytes = image::encode_png(img);
  }
  atomic_write_text(file, bytes);
}

void write_map_if_asked(const Args& args, const CoverageMap& map) {
  const std::optional<std::string> out = args.text("out");
  if (!out || map.empty()) return;
  image::Image img(map.width, map.height, 1);
  for (size_t i = 0; i < map.data.size(); ++i) {
    img.pixels[i] =
        uint8_t(std::clamp<long long>(round_half_even(double(map.data[i]) * 255.0), 0, 255));
  }
  write_image(*out, img);
}

nlohmann::json rect_json(const Rect& r) { return nlohmann::json::array({r.x0, r.y0, r.x1, r.y1}); }

}  // namespace app::text_toolkit::cli
