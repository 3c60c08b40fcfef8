// Tool operations for text rendering, coverage-map operations and compositing.
#include <cmath>
#include <functional>

#include "app/text_toolkit/char_class.h"
#include "app/text_toolkit/rendering.h"
#include "operations.h"

namespace app::text_toolkit::cli {
namespace {

using nlohmann::json;

json map_json(const std::optional<CoverageMap>& m) {
  if (!m) return {{"map", nullptr}};
  return {{"map", {{"width", m->width}, {"height", m->height}}}};
}

// Characters of `text` that the face of `font_of(char)` has no glyph for, each once, in
// order; spaces and control characters need none.
json missing_glyphs(std::string_view text,
                    const std::function<const FontFace*(char32_t)>& font_of) {
  json out = json::array();
  std::u32string seen;
  for (char32_t cp : utf8_to_u32(text)) {
    if (cp < 0x20 || char_class(cp) == "space" || seen.find(cp) != std::u32string::npos) continue;
    const FontFace* face = font_of(cp);
    if (face && !face->has_glyph(cp)) {
      seen.push_back(cp);
      out.push_back(u32_to_utf8(std::u32string(1, cp)));
    }
  }
  return out;
}

json missing_glyphs(std::string_view text, const std::string& font, int index) {
  const FontFace face = load_font(font, 32, index);
  return missing_glyphs(text, [&](char32_t) { return &face; });
}

ColorPlane crop_plane(const ColorPlane& p, const Rect& r) {
  ColorPlane out(r.width(), r.height());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const float* s = p.px(r.x0 + x, r.y0 + y);
      std::copy(s, s + 3, out.px(x, y));
    }
  }
  return out;
}

json op_render_text_alpha(const Args& a) {
  const std::string text = *a.text("text");
  const std::optional<CoverageMap> m = render_text_alpha(
      text, a.input(), a.number("size"), a.integer("supersample"), a.integer("index"));
  if (m) write_map_if_asked(a, *m);
  json out = map_json(m);
  out["missing_glyphs"] = missing_glyphs(text, a.input(), a.integer("index"));
  return out;
}

// The input is the "cjk" font; --latin-font names the other class's font.
json op_render_mixed_alpha(const Args& a) {
  const std::string text = *a.text("text");
  std::map<std::string, std::string> paths{{"cjk", a.input()}};
  if (std::optional<std::string> latin = a.text("latin_font")) paths["latin"] = *latin;
  const std::map<std::string, int> indices{{"cjk", a.integer("cjk_index")},
                                           {"latin", a.integer("latin_index")}};
  const std::optional<CoverageMap> m =
      render_mixed_alpha(text, paths, a.number("size"), {}, a.integer("supersample"), indices);
  if (m) write_map_if_asked(a, *m);
  json out = map_json(m);
  const FontFace cjk = load_font(a.input(), 32, a.integer("cjk_index"));
  std::optional<FontFace> latin;
  if (paths.count("latin")) latin = load_font(paths["latin"], 32, a.integer("latin_index"));
  out["missing_glyphs"] = missing_glyphs(text, [&](char32_t cp) -> const FontFace* {
    if (char_class(cp) == "cjk") return &cjk;
    return latin ? &*latin : nullptr;  // no Latin font: nothing is drawn for it at all
  });
  return out;
}

json op_composite_text(const Args& a) {
  const std::string out = *a.text("out");
  const std::string text = *a.text("text");
  const std::string font = *a.text("font");
  const ColorPlane plane = to_color_plane(read_image_file(a.input()));
  const std::optional<CoverageMap> m =
      render_text_alpha(text, font, a.number("size"), a.integer("supersample"), a.integer("index"));
  const std::vector<int> ink = a.ints("ink");
  const std::vector<int> at = a.ints("at");
  const ColorPlane result =
      m ? composite_text(plane, *m, {float(ink[0]), float(ink[1]), float(ink[2])}, at[0], at[1])
        : plane;
  write_image(out, to_image(result));
  json j = map_json(m);
  j["missing_glyphs"] = missing_glyphs(text, font, a.integer("index"));
  return j;
}

json op_resize_alpha(const Args& a) {
  const double scale = a.number("scale");
  const CoverageMap in = read_coverage_map(a.input());
  const CoverageMap m = resize_alpha(in, scale);
  if (m.empty() && !in.empty())
    throw UsageError(a.spelled("scale") + " " + *a.text("scale") +
                     " would make a map of more than " + std::to_string(RESIZE_ALPHA_MAX_PIXELS) +
                     " pixels");
  write_map_if_asked(a, m);
  return map_json(m);
}

json op_thicken_alpha(const Args& a) {
  const CoverageMap in = read_coverage_map(a.input());
  const std::optional<double> height = a.optional_number("height");
  const CoverageMap m = thicken_alpha(in, a.number("swr"), height, a.integer("max_grow"));
  write_map_if_asked(a, m);
  return {{"swr_before", stroke_width_ratio(in, height)},
          {"swr_after", stroke_width_ratio(m, height)}};
}

json op_stroke_width_ratio(const Args& a) {
  return {{"swr", stroke_width_ratio(read_coverage_map(a.input()), a.optional_number("height"))}};
}

PremultPatch premult_of(const Args& a, const std::string& image_path, Rect* where) {
  const ColorPlane rgb = to_color_plane(read_image_file(image_path));
  const ColorPlane ground = to_color_plane(read_image_file(*a.text("ground")));
  if (ground.width != rgb.width || ground.height != rgb.height) {
    throw UsageError(a.spelled("ground") + " must have the image's size");
  }
  const Rect r = image_rect(a, rgb.width, rgb.height);
  if (where) *where = r;
  PremultOptions opt;
  opt.grow = a.integer("grow");
  opt.feather = a.number("feather");
  opt.ratio = a.number("ratio");
  opt.floor = a.number("floor");
  return glyph_premult(crop_plane(rgb, r), crop_plane(ground, r), opt);
}

json op_glyph_premult(const Args& a) {
  const PremultPatch p = premult_of(a, a.input(), nullptr);
  write_map_if_asked(a, p.mask);
  return {{"width", p.patch.width}, {"height", p.patch.height}, {"core_pixels", p.core.count()}};
}

// Cuts the glyph of --from (over --ground, inside --rect) and adds it to the input
// image at --at.
json op_paste_premult(const Args& a) {
  const std::string out = *a.text("out");
  Rect r;
  const PremultPatch p = premult_of(a, *a.text("from"), &r);
  const std::vector<int> at = a.text("at") ? a.ints("at") : std::vector<int>{r.x0, r.y0};
  const ColorPlane plane = to_color_plane(read_image_file(a.input()));
  write_image(out, to_image(paste_premult(plane, p.patch, at[0], at[1])));
  return {{"width", p.patch.width}, {"height", p.patch.height}, {"core_pixels", p.core.count()}};
}

// The input is the text itself.
json op_char_class(const Args& a) {
  json out = json::array();
  for (char32_t cp : utf8_to_u32(a.input())) {
    out.push_back({{"char", u32_to_utf8(std::u32string(1, cp))}, {"class", char_class(cp)}});
  }
  return {{"classes", out}};
}

}  // namespace

void add_render_operations(std::vector<OperationEntry>& out) {
  const PremultOptions premult;
  const Param text = {"text", Kind::kText, "", "the text to draw", true};
  const Param size = {"size", Kind::kPositive, "48", "text size in pixels"};
  const Param supersample = {"supersample", Kind::kPositiveInt, "8",
                             "drawn this many times larger, then reduced"};
  const Param index = {"index", Kind::kCount, "0", "face of a font collection"};
  const std::vector<Param> premult_params = {
      rect_param(),
      {"grow", Kind::kCount, std::to_string(premult.grow), "growth of the glyph core"},
      {"feather", Kind::kNonNegative, num(premult.feather), "edge softening"},
      {"ratio", Kind::kNonNegative, num(premult.ratio), "share of the ground difference kept"},
      {"floor", Kind::kNonNegative, num(premult.floor), "least difference that counts as ink"}};
  const Param height = {"height", Kind::kPositive, "", "text height the ratio is judged at"};

  std::vector<OperationEntry> ops;
  ops.push_back({"render_text_alpha",
                 "coverage map of text in one font",
                 "FONT",
                 {text, size, supersample, index, out_param("the map as 8-bit grey")},
                 "{map: {width, height} or null, missing_glyphs: [characters]}; "
                 "missing_glyphs lists characters the font has no glyph for",
                 op_render_text_alpha});
  ops.push_back({"render_mixed_alpha",
                 "coverage map of text with a CJK and a Latin font",
                 "CJK_FONT",
                 {text,
                  {"latin-font", Kind::kFile, "", "font for the characters that are not CJK"},
                  {"cjk-index", Kind::kCount, "0", "face of the CJK collection"},
                  {"latin-index", Kind::kCount, "0", "face of the Latin collection"},
                  size,
                  supersample,
                  out_param("the map as 8-bit grey")},
                 "{map, missing_glyphs}; without --latin-font only CJK characters are drawn",
                 op_render_mixed_alpha});
  ops.push_back({"composite_text",
                 "draw text onto an image",
                 "IMAGE",
                 {text,
                  {"font", Kind::kFile, "", "font file", true},
                  out_param("the image with the text", true),
                  size,
                  supersample,
                  {"ink", Kind::kRgb, "0,0,0", "text colour"},
                  {"at", Kind::kPoint, "0,0", "absolute top-left of the text map"},
                  index},
                 "{map, missing_glyphs}",
                 op_composite_text});
  ops.push_back(
      {"resize_alpha",
       "resample a coverage map",
       "MAP_IMAGE",
       {{"scale", Kind::kPositive, "", "size factor", true}, out_param("the resized map")},
       "{map}",
       op_resize_alpha});
  ops.push_back({"thicken_alpha",
                 "embolden a coverage map to a stroke width ratio",
                 "MAP_IMAGE",
                 {{"swr", Kind::kNonNegative, "", "target stroke width ratio", true},
                  height,
                  {"max-grow", Kind::kCount, "3", "most pixels grown"},
                  out_param("the thickened map")},
                 "{swr_before, swr_after}",
                 op_thicken_alpha});
  ops.push_back({"stroke_width_ratio",
                 "stroke width relative to text height",
                 "MAP_IMAGE",
                 {height},
                 "{swr}",
                 op_stroke_width_ratio});
  std::vector<Param> cut = {{"ground", Kind::kFile, "", "the image without the text", true}};
  cut.insert(cut.end(), premult_params.begin(), premult_params.end());
  cut.push_back(out_param("the glyph mask"));
  ops.push_back({"glyph_premult", "cut a glyph off its ground", "IMAGE", cut,
                 "{width, height, core_pixels}", op_glyph_premult});
  std::vector<Param> paste = {
      {"from", Kind::kFile, "", "image the glyph is cut from", true},
      {"ground", Kind::kFile, "", "that image without the text", true},
      out_param("the image with the glyph", true),
      {"at", Kind::kPoint, "", "absolute top-left in the input (default: --rect's top-left)"}};
  paste.insert(paste.end(), premult_params.begin(), premult_params.end());
  ops.push_back({"paste_premult", "cut a glyph from one image and add it to another", "IMAGE",
                 paste, "{width, height, core_pixels}", op_paste_premult});
  ops.push_back({"char_class",
                 "character classes of a text",
                 "TEXT",
                 {},
                 "{classes: [{char, class}]}",
                 op_char_class});
  out.insert(out.end(), ops.begin(), ops.end());
}

}  // namespace app::text_toolkit::cli
