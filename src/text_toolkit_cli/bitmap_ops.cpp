// Tool operations for the bitmap primitives and text-block detection.
#include "app/text_net/text_net.h"
#include "app/text_toolkit/detection.h"
#include "operations.h"

namespace app::text_toolkit::cli {
namespace {

using nlohmann::json;

Rect rect_or_whole(const Args& a, const GreyPlane& g) { return image_rect(a, g.width, g.height); }

// Masks come from image files: pixels brighter than --threshold (127) are selected.
Mask read_mask(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  return threshold_mask(g, float(a.number("threshold")));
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
  const Mask m = dilate(read_mask(a), a.integer("size"), a.integer("iterations"));
  CoverageMap out(m.width, m.height);
  for (size_t i = 0; i < m.data.size(); ++i) out.data[i] = m.data[i] ? 1.f : 0.f;
  write_map_if_asked(a, out);
  return {{"width", m.width}, {"height", m.height}, {"selected", m.count()}};
}

json op_connected_components(const Args& a) {
  return {
      {"components", components_json(connected_components(read_mask(a), a.integer("min_pixels")))}};
}

json op_components_with_map(const Args& a) {
  const ComponentMap cm = components_with_map(read_mask(a), a.integer("min_pixels"));
  if (std::optional<std::string> out = a.text("out")) {
    // Labels are written modulo 255 (plus 1), so neighbours differ and 0 stays ground.
    image::Image img(cm.labels.width, cm.labels.height, 1);
    for (size_t i = 0; i < cm.labels.data.size(); ++i) {
      const int32_t l = cm.labels.data[i];
      img.pixels[i] = l == 0 ? 0 : uint8_t(1 + (l - 1) % 255);
    }
    write_image(*out, img);
  }
  return {{"components", components_json(cm.components)}};
}

json op_detect_ink_polarity(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  const Rect r = rect_or_whole(a, g);
  const GreyPlane crop = image::crop(g, r.x0, r.y0, r.x1, r.y1);
  return {{"polarity", polarity_name(detect_ink_polarity(crop, a.number("contrast_min")))}};
}

json op_ink_alpha(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  const PlacedCoverage c = ink_alpha(g, rect_or_whole(a, g), a.number("coverage"), a.polarity());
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
      ink_bbox(g, rect_or_whole(a, g), a.number("threshold"), a.polarity());
  return {{"bbox", box ? rect_json(*box) : json(nullptr)}};
}

json op_glyph_alpha(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  const std::optional<CoverageMap> m =
      glyph_alpha(g, rect_or_whole(a, g), a.number("threshold"), a.polarity());
  if (!m) return {{"map", nullptr}};
  write_map_if_asked(a, *m);
  return {{"map", {{"width", m->width}, {"height", m->height}}}};
}

json op_ink_color(const Args& a) {
  const image::Image img = read_image_file(a.input());
  const Rect r = image_rect(a, img.width, img.height);
  const Rgb c = ink_color(img, r, a.number("alpha_thr"), a.polarity());
  return {{"rgb", {c.r, c.g, c.b}}};
}

// The coverage map of --rect (whole image by default), split into glyph columns, given
// as absolute image columns [start, end).
json op_split_glyph_columns(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  const PlacedCoverage c = ink_alpha(g, rect_or_whole(a, g), 0.1, a.polarity());
  json runs = json::array();
  for (const auto& [s, e] : split_glyph_columns(c.alpha, a.integer("gap"), a.number("threshold"))) {
    runs.push_back({c.ox + s, c.ox + e});
  }
  return {{"ox", c.ox}, {"oy", c.oy}, {"columns", runs}};
}

json op_detect_text_blocks(const Args& a) {
  const std::string detector = a.value("detector");
  if (detector != "auto" && detector != "network" && detector != "classical") {
    throw UsageError(a.spelled("detector") + " must be auto, network or classical");
  }
  const image::Image img = read_image_file(a.input());
  std::optional<Rect> area;
  if (a.rect("rect")) area = image_rect(a, img.width, img.height);
  std::vector<TextBlock> found;
  const char* ran = text_net::detector_name(text_net::Detector::kClassical);
  if (detector == "classical" || (detector == "auto" && !text_net::detector_available())) {
    DetectOptions opt;
    opt.min_height = a.integer("min_height");
    opt.row_gap = a.integer("row_gap");
    opt.max_blocks = a.integer("max_blocks");
    found = detect_text_blocks(luminance(img), area, opt);
  } else {
    if (!text_net::detector_available()) {
      throw std::runtime_error("the detection network is not installed in " +
                               text_net::model_dir().string());
    }
    text_net::Detection d = text_net::detect_lines(img, area);
    found = std::move(d.blocks);
    ran = text_net::detector_name(d.detector);
    if (found.size() > size_t(a.integer("max_blocks"))) found.resize(a.integer("max_blocks"));
  }
  json blocks = json::array();
  for (const TextBlock& b : found) {
    json glyphs = json::array();
    for (const Rect& r : b.glyphs) glyphs.push_back(rect_json(r));
    blocks.push_back(
        {{"bbox", rect_json(b.bbox)}, {"glyphs", glyphs}, {"glyph_count", b.glyph_count()}});
  }
  return {{"blocks", blocks}, {"detector", ran}};
}

// One line read by the recognition network.
json op_read_line(const Args& a) {
  const image::Image img = read_image_file(a.input());
  if (!text_net::reader_available()) {
    throw std::runtime_error("the recognition network is not installed in " +
                             text_net::model_dir().string());
  }
  const auto reading = text_net::read_line(img, image_rect(a, img.width, img.height));
  if (!reading) return {{"text", nullptr}, {"confidence", 0}};
  return {{"text", reading->text}, {"confidence", reading->confidence}};
}

// Stroke scale of the components that detection sees: the coverage above 0.28,
// dilated with a 5 x 5 square, components of at least 6 pixels.
json op_stroke_scale(const Args& a) {
  const GreyPlane g = read_grey(a.input());
  const PlacedCoverage c = ink_alpha(g, rect_or_whole(a, g));
  const std::vector<Component> comps =
      connected_components(dilate(threshold_mask(c.alpha, 0.28f), 5, 1), 6);
  return {{"stroke_scale", stroke_scale(comps, a.integer("top_k"))}, {"components", comps.size()}};
}

}  // namespace

void add_bitmap_operations(std::vector<OperationEntry>& out) {
  const DetectOptions detect;
  const Param mask_threshold = {"threshold", Kind::kNumber, "127",
                                "grey level above which a pixel is selected"};
  const Param min_pixels = {"min-pixels", Kind::kCount, "1", "smallest component kept"};
  std::vector<OperationEntry> ops;
  ops.push_back({"luminance",
                 "grey conversion (ITU-R 601-2) and its mean",
                 "IMAGE",
                 {out_param("grey image")},
                 "{width, height, mean}",
                 op_luminance});
  ops.push_back({"dilate",
                 "grow a mask with a square window",
                 "MASK_IMAGE",
                 {mask_threshold,
                  {"size", Kind::kPositiveInt, "3", "window side in pixels"},
                  {"iterations", Kind::kCount, "1", "times the window is applied"},
                  out_param("the grown mask")},
                 "{width, height, selected}: selected pixels after growing",
                 op_dilate});
  ops.push_back({"connected_components",
                 "4-connected components of a mask",
                 "MASK_IMAGE",
                 {mask_threshold, min_pixels},
                 "{components: [{label, bbox, pixels}]}, bbox absolute x0,y0,x1,y1",
                 op_connected_components});
  ops.push_back(
      {"components_with_map",
       "components of a mask and their label map",
       "MASK_IMAGE",
       {mask_threshold, min_pixels, out_param("labels (1 + (label - 1) mod 255, 0 = ground)")},
       "{components: [{label, bbox, pixels}]}, bbox absolute",
       op_components_with_map});
  ops.push_back({"detect_ink_polarity",
                 "whether the ink of a rectangle is dark or light",
                 "IMAGE",
                 {rect_param(),
                  {"contrast-min", Kind::kNonNegative, num(kPolarityContrastMin),
                   "contrast below which the ink counts as dark"}},
                 "{polarity}",
                 op_detect_ink_polarity});
  ops.push_back({"ink_alpha",
                 "coverage map of the ink in a rectangle",
                 "IMAGE",
                 {rect_param(),
                  {"coverage", Kind::kNonNegative, "0.1", "coverage below which ink is dropped"},
                  polarity_param(),
                  out_param("the map as 8-bit grey")},
                 "{ox, oy, width, height, ink_sum}: the map's absolute top-left and size",
                 op_ink_alpha});
  ops.push_back({"ink_bbox",
                 "bounding box of the ink in a rectangle",
                 "IMAGE",
                 {rect_param(),
                  {"threshold", Kind::kNumber, "0.35", "coverage that counts as ink"},
                  polarity_param()},
                 "{bbox}: absolute x0,y0,x1,y1, or null without ink",
                 op_ink_bbox});
  ops.push_back({"glyph_alpha",
                 "tight coverage map of one glyph",
                 "IMAGE",
                 {rect_param(),
                  {"threshold", Kind::kNumber, "0.3", "coverage that counts as ink"},
                  polarity_param(),
                  out_param("the map as 8-bit grey")},
                 "{map: {width, height}} or {map: null}",
                 op_glyph_alpha});
  ops.push_back({"ink_color",
                 "colour of the ink in a rectangle",
                 "IMAGE",
                 {rect_param(),
                  {"alpha-thr", Kind::kNumber, "0.75", "coverage of the pixels averaged"},
                  polarity_param()},
                 "{rgb: [r, g, b]}",
                 op_ink_color});
  ops.push_back({"split_glyph_columns",
                 "column runs of the ink (one per glyph)",
                 "IMAGE",
                 {rect_param(),
                  polarity_param(),
                  {"gap", Kind::kCount, "1", "empty columns that end a run"},
                  {"threshold", Kind::kNumber, "0.25", "column coverage that counts as ink"}},
                 "{ox, oy, columns: [[start, end)]}: columns are absolute image x",
                 op_split_glyph_columns});
  ops.push_back({"detect_text_blocks",
                 "text lines of a product image",
                 "IMAGE",
                 {rect_param("search only inside x0,y0,x1,y1 (default: whole image)"),
                  {"min-height", Kind::kCount, std::to_string(detect.min_height),
                   "lowest line kept, in pixels"},
                  {"row-gap", Kind::kCount, std::to_string(detect.row_gap), "rows between lines"},
                  {"max-blocks", Kind::kPositiveInt, std::to_string(detect.max_blocks),
                   "most lines reported"},
                  {"detector", Kind::kText, "auto",
                   "auto (the network when installed), network or classical; the network "
                   "ignores --min-height and --row-gap"}},
                 "{blocks: [{bbox, glyphs, glyph_count}], detector}, boxes absolute x0,y0,x1,y1",
                 op_detect_text_blocks});
  ops.push_back({"read_line",
                 "the text of one line, read by the recognition network",
                 "IMAGE",
                 {rect_param("the line's box x0,y0,x1,y1 (default: whole image)")},
                 "{text, confidence}",
                 op_read_line});
  ops.push_back({"stroke_scale",
                 "typical stroke size of the text",
                 "IMAGE",
                 {rect_param(), {"top-k", Kind::kPositiveInt, "12", "largest components averaged"}},
                 "{stroke_scale, components}",
                 op_stroke_scale});
  out.insert(out.end(), ops.begin(), ops.end());
}

}  // namespace app::text_toolkit::cli
