// Tool operation for background reconstruction: erase the text of a rectangle (or of a
// mask image) and write the rebuilt image.
#include "app/text_toolkit/background.h"
#include "operations.h"

namespace app::text_toolkit::cli {
namespace {

using nlohmann::json;

std::string_view method_name(FillMethod m) {
  switch (m) {
    case FillMethod::kBand:
      return "band";
    case FillMethod::kDiffusion:
      return "diffusion";
    case FillMethod::kNone:
      break;
  }
  return "none";
}

// The hole is --mask (grey above 127) when given, else the ink of --rect as the batch
// edit builds it: coverage above 0.06 of the 0.04-coverage map, grown twice by 3 x 3.
json op_erase(const Args& a) {
  const std::string out = a.required("out");
  const image::Image img = image::read_image(a.input());
  const GreyPlane g = luminance(img);
  Mask hole(g.width, g.height);
  if (std::optional<std::string> mask_file = a.text("mask")) {
    const GreyPlane m = read_grey(*mask_file);
    if (m.width != g.width || m.height != g.height)
      throw UsageError("--mask must have the image's size");
    hole = threshold_mask(m, 127.f);
  } else {
    const PlacedCoverage c =
        ink_alpha(g, a.rect("rect").value_or(Rect{0, 0, g.width, g.height}), 0.04, a.polarity());
    for (int y = 0; y < c.alpha.height; ++y) {
      for (int x = 0; x < c.alpha.width; ++x) {
        if (c.alpha.at(x, y) > 0.06f) hole.set(c.ox + x, c.oy + y, true);
      }
    }
    hole = dilate(hole, 3, a.integer("grow", 2));
  }
  FillMethod method = FillMethod::kNone;
  const ColorPlane result =
      rebuild_background(to_color_plane(img), hole, a.number("feather", 0.0), &method);
  write_png(out, to_image(result));
  return {{"method", method_name(method)}, {"hole_pixels", hole.count()}};
}

}  // namespace

void add_erase_operations(std::vector<OperationEntry>& out) {
  out.push_back({"erase", op_erase,
                 "IMAGE --out OUT.png [--rect R] [--polarity dark|light] [--grow 2] [--feather 0] "
                 "[--mask MASK.png]"});
}

}  // namespace app::text_toolkit::cli
