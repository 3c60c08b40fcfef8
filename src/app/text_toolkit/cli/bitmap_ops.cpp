// Tool operations for the bitmap primitives and text-block detection.
#include "app/text_toolkit/detection.h"
#include "operations.h"

namespace app::text_toolkit::cli {
namespace {

using nlohmann::json;

Rect rect_or_whole(const Args& a, const GreyPlane& g) {
  return a.rect("rect").value_or(Rect{0, 0, g.width, g.height});
}

// Masks come from image files: pixels brighter than --threshold (127) are selected.
Mask read_mask(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  return threshold_mask(g, float(a.number("threshold", 127)));
}

json components_json(const std::vector<Component>& comps) {
  json out = json::array();
  for (const Component& c : comps) {
    out.push_back({{"label", c.label}, {"bbox", rect_json(c.bbox)}, {"pixels", c.pixels}});
  }
  return out;
}

json op_luminance(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  double sum = 0;
  for (float v : g.data) sum += v;
  CoverageMap scaled = g;
  for (float& v : scaled.data) v /= 255.f;
  write_map_if_asked(a, scaled);
  return {{"width", g.width},
          {"height", g.height},
          {"mean", g.data.empty() ? 0.0 : sum / double(g.data.size())}};
}

json op_dilate(const Args& a) {
  const Mask m = dilate(read_mask(a), a.integer("size", 3), a.integer("iterations", 1));
  CoverageMap out(m.width, m.height);
  for (size_t i = 0; i < m.data.size(); ++i) out.data[i] = m.data[i] ? 1.f : 0.f;
  write_map_if_asked(a, out);
  return {{"width", m.width}, {"height", m.height}, {"selected", m.count()}};
}

json op_connected_components(const Args& a) {
  return {{"components",
           components_json(connected_components(read_mask(a), a.integer("min_pixels", 1)))}};
}

json op_components_with_map(const Args& a) {
  const ComponentMap cm = components_with_map(read_mask(a), a.integer("min_pixels", 1));
  if (std::optional<std::string> out = a.text("out")) {
    // Labels are written modulo 255 (plus 1), so neighbours differ and 0 stays ground.
    image::Image img(cm.labels.width, cm.labels.height, 1);
    for (size_t i = 0; i < cm.labels.data.size(); ++i) {
      const int32_t l = cm.labels.data[i];
      img.pixels[i] = l == 0 ? 0 : uint8_t(1 + (l - 1) % 255);
    }
    write_png(*out, img);
  }
  return {{"components", components_json(cm.components)}};
}

json op_detect_ink_polarity(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  const Rect r = clamp_rect(rect_or_whole(a, g), g.width, g.height);
  const GreyPlane crop = image::crop(g, r.x0, r.y0, r.x1, r.y1);
  return {{"polarity", polarity_name(detect_ink_polarity(crop, a.number("contrast_min", 24.0)))}};
}

json op_ink_alpha(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  const PlacedCoverage c =
      ink_alpha(g, rect_or_whole(a, g), a.number("coverage", 0.1), a.polarity());
  write_map_if_asked(a, c.alpha);
  double sum = 0;
  for (float v : c.alpha.data) sum += v;
  return {{"ox", c.ox},
          {"oy", c.oy},
          {"width", c.alpha.width},
          {"height", c.alpha.height},
          {"ink_sum", sum}};
}

json op_ink_bbox(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  const std::optional<Rect> box =
      ink_bbox(g, rect_or_whole(a, g), a.number("threshold", 0.35), a.polarity());
  return {{"bbox", box ? rect_json(*box) : json(nullptr)}};
}

json op_glyph_alpha(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  const std::optional<CoverageMap> m =
      glyph_alpha(g, rect_or_whole(a, g), a.number("threshold", 0.3), a.polarity());
  if (!m) return {{"map", nullptr}};
  write_map_if_asked(a, *m);
  return {{"map", {{"width", m->width}, {"height", m->height}}}};
}

json op_ink_color(const Args& a) {
  const image::Image img = image::read_image(a.input());
  const Rect r = a.rect("rect").value_or(Rect{0, 0, img.width, img.height});
  const Rgb c = ink_color(img, r, a.number("alpha_thr", 0.75), a.polarity());
  return {{"rgb", {c.r, c.g, c.b}}};
}

// The coverage map of --rect (whole image by default), split into glyph columns.
json op_split_glyph_columns(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  const PlacedCoverage c = ink_alpha(g, rect_or_whole(a, g), 0.1, a.polarity());
  json runs = json::array();
  for (const auto& [s, e] :
       split_glyph_columns(c.alpha, a.integer("gap", 1), a.number("threshold", 0.25))) {
    runs.push_back({s, e});
  }
  return {{"ox", c.ox}, {"oy", c.oy}, {"columns", runs}};
}

json op_detect_text_blocks(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  DetectOptions opt;
  opt.min_height = a.integer("min_height", opt.min_height);
  opt.row_gap = a.integer("row_gap", opt.row_gap);
  opt.max_blocks = a.integer("max_blocks", opt.max_blocks);
  json blocks = json::array();
  for (const TextBlock& b : detect_text_blocks(g, a.rect("rect"), opt)) {
    json glyphs = json::array();
    for (const Rect& r : b.glyphs) glyphs.push_back(rect_json(r));
    blocks.push_back(
        {{"bbox", rect_json(b.bbox)}, {"glyphs", glyphs}, {"glyph_count", b.glyph_count()}});
  }
  return {{"blocks", blocks}};
}

// Stroke scale of the components that detection sees: the coverage above 0.28,
// dilated with a 5 x 5 square, components of at least 6 pixels.
json op_stroke_scale(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  const PlacedCoverage c = ink_alpha(g, rect_or_whole(a, g));
  const std::vector<Component> comps =
      connected_components(dilate(threshold_mask(c.alpha, 0.28f), 5, 1), 6);
  return {{"stroke_scale", stroke_scale(comps, a.integer("top_k", 12))},
          {"components", comps.size()}};
}

}  // namespace

void add_bitmap_operations(std::vector<OperationEntry>& out) {
  const std::vector<OperationEntry> ops = {
      {"luminance", op_luminance, "IMAGE [--out GREY.png]"},
      {"dilate", op_dilate, "MASK_IMAGE [--threshold 127] [--size 3] [--iterations 1] [--out F]"},
      {"connected_components", op_connected_components,
       "MASK_IMAGE [--threshold 127] [--min-pixels 1]"},
      {"components_with_map", op_components_with_map,
       "MASK_IMAGE [--threshold 127] [--min-pixels 1] [--out LABELS.png]"},
      {"detect_ink_polarity", op_detect_ink_polarity, "IMAGE [--rect R] [--contrast-min 24]"},
      {"ink_alpha", op_ink_alpha,
       "IMAGE [--rect R] [--coverage 0.1] [--polarity dark|light] [--out F]"},
      {"ink_bbox", op_ink_bbox, "IMAGE [--rect R] [--threshold 0.35] [--polarity P]"},
      {"glyph_alpha", op_glyph_alpha,
       "IMAGE [--rect R] [--threshold 0.3] [--polarity P] [--out F]"},
      {"ink_color", op_ink_color, "IMAGE [--rect R] [--alpha-thr 0.75] [--polarity P]"},
      {"split_glyph_columns", op_split_glyph_columns,
       "IMAGE [--rect R] [--polarity P] [--gap 1] [--threshold 0.25]"},
      {"detect_text_blocks", op_detect_text_blocks,
       "IMAGE [--rect R] [--min-height 8] [--row-gap 6] [--max-blocks 80]"},
      {"stroke_scale", op_stroke_scale, "IMAGE [--rect R] [--top-k 12]"},
  };
  out.insert(out.end(), ops.begin(), ops.end());
}

}  // namespace app::text_toolkit::cli
