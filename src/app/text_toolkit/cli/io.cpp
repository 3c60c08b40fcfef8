#include <algorithm>

#include "app/common/fs.h"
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

GreyPlane read_grey(const std::string& path) { return luminance(image::read_image(path)); }

CoverageMap read_coverage_map(const std::string& path) {
  GreyPlane g = read_grey(path);
  for (float& v : g.data) v /= 255.f;
  return g;
}

void write_png(const std::string& path, const image::Image& img) {
  atomic_write_text(path, image::encode_png(img));
}

void write_map_if_asked(const Args& args, const CoverageMap& map) {
  const std::optional<std::string> out = args.text("out");
  // An empty map (a rectangle outside the image) has no PNG form; the JSON shows 0 x 0.
  if (!out || map.empty()) return;
  image::Image img(map.width, map.height, 1);
  for (size_t i = 0; i < map.data.size(); ++i) {
    img.pixels[i] =
        uint8_t(std::clamp<long long>(round_half_even(double(map.data[i]) * 255.0), 0, 255));
  }
  write_png(*out, img);
}

nlohmann::json rect_json(const Rect& r) { return nlohmann::json::array({r.x0, r.y0, r.x1, r.y1}); }

}  // namespace app::text_toolkit::cli
