// Tool operations for text rendering, coverage-map operations and compositing.
#include <cmath>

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
  const std::optional<CoverageMap> m =
      render_text_alpha(a.required("text"), a.input(), a.number("size", 48),
                        a.integer("supersample", 8), a.integer("index", 0));
  if (m) write_map_if_asked(a, *m);
  return map_json(m);
}

// The input is the "cjk" font; --latin-font names the other class's font.
json op_render_mixed_alpha(const Args& a) {
  std::map<std::string, std::string> paths{{"cjk", a.input()}};
  if (std::optional<std::string> latin = a.text("latin_font")) paths["latin"] = *latin;
  const std::map<std::string, int> indices{{"cjk", a.integer("cjk_index", 0)},
                                           {"latin", a.integer("latin_index", 0)}};
  const std::optional<CoverageMap> m = render_mixed_alpha(
      a.required("text"), paths, a.number("size", 48), {}, a.integer("supersample", 8), indices);
  if (m) write_map_if_asked(a, *m);
  return map_json(m);
}

json op_composite_text(const Args& a) {
  const std::string out = a.required("out");
  const ColorPlane plane = to_color_plane(image::read_image(a.input()));
  const std::optional<CoverageMap> m =
      render_text_alpha(a.required("text"), a.required("font"), a.number("size", 48),
                        a.integer("supersample", 8), a.integer("index", 0));
  const std::vector<int> ink = a.ints("ink", 3).value_or(std::vector<int>{0, 0, 0});
  const std::vector<int> at = a.ints("at", 2).value_or(std::vector<int>{0, 0});
  const ColorPlane result =
      m ? composite_text(plane, *m, {float(ink[0]), float(ink[1]), float(ink[2])}, at[0], at[1])
        : plane;
  write_png(out, to_image(result));
  return map_json(m);
}

json op_resize_alpha(const Args& a) {
  const double scale = a.number("scale", 1.0);
  if (!std::isfinite(scale))
    throw UsageError("--scale needs a finite number, got \"" + *a.text("scale") + "\"");
  const CoverageMap in = read_coverage_map(a.input());
  const CoverageMap m = resize_alpha(in, scale);
  if (m.empty() && !in.empty())
    throw UsageError("--scale " + *a.text("scale") + " would make a map of more than " +
                     std::to_string(RESIZE_ALPHA_MAX_PIXELS) + " pixels");
  write_map_if_asked(a, m);
  return map_json(m);
}

json op_thicken_alpha(const Args& a) {
  const CoverageMap in = read_coverage_map(a.input());
  std::optional<double> height;
  if (a.text("height")) height = a.number("height", 0);
  const CoverageMap m = thicken_alpha(in, a.number("swr", 0), height, a.integer("max_grow", 3));
  write_map_if_asked(a, m);
  return {{"swr_before", stroke_width_ratio(in, height)},
          {"swr_after", stroke_width_ratio(m, height)}};
}

json op_stroke_width_ratio(const Args& a) {
  std::optional<double> height;
  if (a.text("height")) height = a.number("height", 0);
  return {{"swr", stroke_width_ratio(read_coverage_map(a.input()), height)}};
}

PremultPatch premult_of(const Args& a, const std::string& image_path, Rect* where) {
  const ColorPlane rgb = to_color_plane(image::read_image(image_path));
  const ColorPlane ground = to_color_plane(image::read_image(a.required("ground")));
  if (ground.width != rgb.width || ground.height != rgb.height) {
    throw UsageError("--ground must have the image's size");
  }
  const Rect r =
      clamp_rect(a.rect("rect").value_or(Rect{0, 0, rgb.width, rgb.height}), rgb.width, rgb.height);
  if (where) *where = r;
  PremultOptions opt;
  opt.grow = a.integer("grow", opt.grow);
  opt.feather = a.number("feather", opt.feather);
  opt.ratio = a.number("ratio", opt.ratio);
  opt.floor = a.number("floor", opt.floor);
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
  const std::string out = a.required("out");
  Rect r;
  const PremultPatch p = premult_of(a, a.required("from"), &r);
  const std::vector<int> at = a.ints("at", 2).value_or(std::vector<int>{r.x0, r.y0});
  const ColorPlane plane = to_color_plane(image::read_image(a.input()));
  write_png(out, to_image(paste_premult(plane, p.patch, at[0], at[1])));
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
  const std::vector<OperationEntry> ops = {
      {"render_text_alpha", op_render_text_alpha,
       "FONT --text T [--size 48] [--supersample 8] [--index 0] [--out F]"},
      {"render_mixed_alpha", op_render_mixed_alpha,
       "CJK_FONT --text T [--latin-font F] [--cjk-index 0] [--latin-index 0] [--size 48] "
       "[--supersample 8] [--out F]"},
      {"composite_text", op_composite_text,
       "IMAGE --text T --font F --out OUT.png [--size 48] [--supersample 8] [--ink r,g,b] "
       "[--at x,y] [--index 0]"},
      {"resize_alpha", op_resize_alpha, "MAP_IMAGE --scale S [--out F]"},
      {"thicken_alpha", op_thicken_alpha,
       "MAP_IMAGE --swr TARGET [--height H] [--max-grow 3] [--out F]"},
      {"stroke_width_ratio", op_stroke_width_ratio, "MAP_IMAGE [--height H]"},
      {"glyph_premult", op_glyph_premult,
       "IMAGE --ground GROUND_IMAGE [--rect R] [--grow 1] [--feather 0.9] [--ratio 0.12] "
       "[--floor 6] [--out MASK.png]"},
      {"paste_premult", op_paste_premult,
       "IMAGE --from SOURCE_IMAGE --ground SOURCE_GROUND --out OUT.png [--rect R] [--at x,y] "
       "[--grow 1] [--feather 0.9] [--ratio 0.12] [--floor 6]"},
      {"char_class", op_char_class, "TEXT"},
  };
  out.insert(out.end(), ops.begin(), ops.end());
}

}  // namespace app::text_toolkit::cli
