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
  const std::string out = *a.text("out");
  const image::Image img = read_image_file(a.input());
  const GreyPlane g = luminance(img);
  Mask hole(g.width, g.height);
  if (std::optional<std::string> mask_file = a.text("mask")) {
    const GreyPlane m = read_grey(*mask_file);
    if (m.width != g.width || m.height != g.height)
      throw UsageError(a.spelled("mask") + " must have the image's size");
    hole = threshold_mask(m, 127.f);
  } else {
    const PlacedCoverage c = ink_alpha(g, image_rect(a, g.width, g.height), 0.04, a.polarity());
    for (int y = 0; y < c.alpha.height; ++y) {
      for (int x = 0; x < c.alpha.width; ++x) {
        if (c.alpha.at(x, y) > 0.06f) hole.set(c.ox + x, c.oy + y, true);
      }
    }
    hole = dilate(hole, 3, a.integer("grow"));
  }
  FillMethod method = FillMethod::kNone;
  const ColorPlane result =
      rebuild_background(to_color_plane(img), hole, a.number("feather"), &method);
  write_image(out, to_image(result));
  return {{"method", method_name(method)}, {"hole_pixels", hole.count()}};
}

}  // namespace

void add_erase_operations(std::vector<OperationEntry>& out) {
  out.push_back(
      {"erase",
       "erase the text of a rectangle and rebuild the ground",
       "IMAGE",
       {out_param("the rebuilt image", true),
        rect_param(),
        polarity_param(),
        {"grow", Kind::kCount, "2", "3x3 growths of the ink hole"},
        {"feather", Kind::kNonNegative, "0", "softening of the hole's edge"},
        {"mask", Kind::kFile, "", "hole as a mask image (grey above 127) instead of --rect"}},
       "{method: band|diffusion|none, hole_pixels}",
       op_erase});
}

}  // namespace app::text_toolkit::cli
