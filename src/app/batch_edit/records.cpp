// Task-record plumbing: rectangles in JSON, rounding of reported numbers, opening images
// and the default output folder.
#include <algorithm>
#include <cmath>

#include "app/batch_edit/detail/internal.h"
#include "app/common/app_data.h"
#include "app/platform/paths.h"
#include "app/text_toolkit/char_class.h"
#include "app/text_toolkit/stats.h"

namespace app::batch_edit {

nlohmann::json rect_json(const Rect& r) { return nlohmann::json::array({r.x0, r.y0, r.x1, r.y1}); }

std::optional<Rect> rect_from_json(const nlohmann::json& v) {
  if (!v.is_array() || v.size() != 4) return std::nullopt;
  int c[4];
  for (int i = 0; i < 4; ++i) {
    if (!v[i].is_number()) return std::nullopt;
    const double d = v[i].get<double>();
    if (!std::isfinite(d) || std::abs(d) > 1e9) return std::nullopt;
    c[i] = int(text_toolkit::round_half_even(d));
  }
  return Rect{c[0], c[1], c[2], c[3]};
}

std::filesystem::path output_dir() {
  const std::filesystem::path dir = app_data_dir() / "batch-edit-output";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

namespace detail {

double round_to(double v, int decimals) {
  const double f = std::pow(10.0, decimals);
  return double(text_toolkit::round_half_even(v * f)) / f;
}

double confidence_of(double mse) {
  return round_to(std::clamp(1.0 - (mse - 0.03) / 0.17, 0.05, 0.99), 2);
}

nlohmann::json fonts_json(const std::vector<font_match::MatchCandidate>& c) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : c)
    out.push_back({{"name", m.name}, {"path", m.path}, {"mse", round_to(m.mse, 5)}});
  return out;
}

nlohmann::json rgb_json(const text_toolkit::Rgb& c) {
  return nlohmann::json::array({c.r, c.g, c.b});
}

std::optional<image::Image> open_rgb(const std::string& path) {
  try {
    image::Image img = image::read_image(platform::path_from_utf8(path));
    if (img.empty()) return std::nullopt;
    return img.channels == 3 ? std::move(img) : image::to_rgb(img);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

nlohmann::json glyphs_json(const std::vector<glyph_bank::GlyphPair>& pairs) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [ch, box] : pairs) {
    out.push_back({text_toolkit::u32_to_utf8(std::u32string(1, ch)), rect_json(box)});
  }
  return out;
}

std::string base_name(const std::string& path) {
  return platform::path_from_utf8(path).filename().string();
}

}  // namespace detail
}  // namespace app::batch_edit
