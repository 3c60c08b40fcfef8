// Glyph fingerprints, the per-character fingerprint matrices on disk and the coarse pass.
#include <algorithm>
#include <numeric>
#include <set>
#include <system_error>

#include "app/font_match/detail/index_files.h"
#include "app/font_match/font_match.h"
#include "app/platform/paths.h"
#include "app/text_toolkit/char_class.h"
#include "app/text_toolkit/rendering.h"
#include "app/text_toolkit/stats.h"

namespace app::font_match {
namespace fs = std::filesystem;

namespace {

constexpr int kFitHeight = 14;
constexpr float kInkCut = 0.06f;
constexpr size_t kCells = size_t(GRID) * GRID;

bool is_blank(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\u3000' || c == U'\u00a0';
}

std::vector<float> fingerprint_or_zeros(const std::string& path, char32_t ch) {
  if (std::optional<text_toolkit::CoverageMap> m = render_glyph_alpha(path, ch)) {
    if (std::optional<std::vector<float>> fp = fingerprint(*m)) return *fp;
  }
  return std::vector<float>(kCells, 0.f);
}

}  // namespace

struct detail::GlyphRenderer::Face {
  std::optional<text_toolkit::FontFace> face;
};

detail::GlyphRenderer::GlyphRenderer(const std::string& path, int index)
    : face_(std::make_unique<Face>()) {
  try {
    face_->face.emplace(text_toolkit::load_font(path, RENDER_PX, index));
  } catch (const std::exception&) {
  }
}

detail::GlyphRenderer::~GlyphRenderer() = default;

std::optional<text_toolkit::CoverageMap> detail::GlyphRenderer::glyph(char32_t ch, int px) {
  px = std::max(1, px);
  if (!face_->face || !face_->face->set_pixel_size(px)) return std::nullopt;
  image::Image canvas(3 * px, 3 * px, 1);
  text_toolkit::Rect touched;
  try {
    touched = face_->face->draw(canvas, px / 2, px / 2, std::u32string_view(&ch, 1), false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Bytes above 0.06 * 255, searched where the glyph was drawn.
  int x0 = canvas.width, y0 = canvas.height, x1 = -1, y1 = -1;
  for (int y = touched.y0; y < touched.y1; ++y) {
    const uint8_t* row = canvas.row(y);
    for (int x = touched.x0; x < touched.x1; ++x) {
      if (row[x] / 255.f > kInkCut) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
    }
  }
  if (x1 < 0) return std::nullopt;
  text_toolkit::CoverageMap out(x1 - x0 + 1, y1 - y0 + 1);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) out.at(x, y) = canvas.at(x0 + x, y0 + y) / 255.f;
  }
  return out;
}

std::optional<text_toolkit::CoverageMap> render_glyph_alpha(const std::string& font_path,
                                                            char32_t ch, int px, int index) {
  return detail::GlyphRenderer(font_path, index).glyph(ch, px);
}

std::optional<std::vector<float>> fingerprint(const text_toolkit::CoverageMap& alpha) {
  if (alpha.empty()) return std::nullopt;
  const float top = *std::max_element(alpha.data.begin(), alpha.data.end());
  if (!(top > 1e-6f)) return std::nullopt;
  // Keeping the aspect ratio in the grid is what tells condensed faces from wide ones.
  const int w = int(std::clamp<long long>(
      text_toolkit::round_half_even(double(alpha.width) * kFitHeight / alpha.height), 1,
      kFitHeight));
  image::Image bytes(alpha.width, alpha.height, 1);
  for (size_t i = 0; i < alpha.data.size(); ++i) {
    bytes.pixels[i] = uint8_t(std::clamp(alpha.data[i] / top, 0.f, 1.f) * 255.f);
  }
  const image::Image small = image::resize(bytes, w, kFitHeight, image::Filter::kBilinear);
  std::vector<float> grid(kCells, 0.f);
  const int row0 = (GRID - kFitHeight) / 2;
  const int col0 = (GRID - w) / 2;
  for (int y = 0; y < kFitHeight; ++y) {
    for (int x = 0; x < w; ++x) grid[size_t(row0 + y) * GRID + col0 + x] = small.at(x, y) / 255.f;
  }
  return grid;
}

FingerprintMatrix glyph_matrix(char32_t ch, const std::vector<RegistryEntry>& registry,
                               const Progress& progress) {
  std::error_code ec;
  fs::create_directories(detail::fingerprint_dir(), ec);
  const fs::path file =
      detail::fingerprint_dir() / platform::path_from_utf8(std::to_string(uint32_t(ch)) + ".npy");

  const std::optional<detail::StoredMatrix> stored = detail::read_matrix_file(file);

  FingerprintMatrix m;
  m.rows = int(registry.size());
  m.data.assign(registry.size() * kCells, 0.f);
  detail::StoredMatrix next;
  std::vector<size_t> missing;
  for (size_t i = 0; i < registry.size(); ++i) {
    const uint64_t key = detail::row_key(registry[i]);
    next.keys.push_back(key);
    size_t found = stored ? stored->keys.size() : 0;
    // Rows usually sit where they were; look there first.
    if (stored && i < stored->keys.size() && stored->keys[i] == key) {
      found = i;
    } else if (stored) {
      found =
          size_t(std::find(stored->keys.begin(), stored->keys.end(), key) - stored->keys.begin());
    }
    if (stored && found < stored->keys.size()) {
      std::copy_n(stored->data.begin() + found * kCells, kCells, m.data.begin() + i * kCells);
    } else {
      missing.push_back(i);
    }
  }
  const std::string glyph = text_toolkit::u32_to_utf8(std::u32string(1, ch));
  for (size_t n = 0; n < missing.size(); ++n) {
    if (progress && n % 40 == 0) {
      progress("建索引「" + glyph + "」" + std::to_string(n) + "/" +
               std::to_string(missing.size()) + "…");
    }
    const std::vector<float> fp = fingerprint_or_zeros(registry[missing[n]].path, ch);
    std::copy(fp.begin(), fp.end(), m.data.begin() + missing[n] * kCells);
  }
  if (!missing.empty() || !stored || stored->keys != next.keys) {
    next.data = m.data;
    detail::write_matrix_file(file, next);
  }
  return m;
}

FontIndex ensure_index(std::u32string_view characters, const Progress& progress, bool force) {
  FontIndex out;
  out.registry = ensure_registry(progress, force);
  std::set<char32_t> seen;
  for (char32_t ch : characters) {
    if (is_blank(ch) || !seen.insert(ch).second) continue;
    out.matrices.emplace(ch, glyph_matrix(ch, out.registry, progress));
  }
  return out;
}

std::pair<std::vector<int>, std::vector<double>> coarse_scores(
    const std::vector<GlyphSample>& samples, const std::vector<RegistryEntry>& registry,
    const std::map<char32_t, FingerprintMatrix>& matrices) {
  const size_t fonts = registry.size();
  std::vector<double> totals(fonts, 0.0);
  int used = 0;
  for (const GlyphSample& s : samples) {
    const auto it = matrices.find(s.ch);
    if (it == matrices.end() || size_t(it->second.rows) != fonts) continue;
    const std::optional<std::vector<float>> q = fingerprint(s.alpha);
    if (!q) continue;
    ++used;
    for (size_t f = 0; f < fonts; ++f) {
      const float* row = it->second.row(int(f));
      double sum = 0;
      for (size_t k = 0; k < kCells; ++k) {
        const double d = row[k] - (*q)[k];
        sum += d * d;
      }
      totals[f] += sum / double(kCells);
    }
  }
  if (used > 0) {
    for (double& t : totals) t /= used;
  }
  std::vector<int> order(fonts);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return totals[a] < totals[b]; });
  return {order, totals};
}

}  // namespace app::font_match
