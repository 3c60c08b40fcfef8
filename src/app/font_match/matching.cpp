// Size calibration and the fine pass: candidates drawn at the real size and compared
// with the image's glyphs pixel by pixel.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <tuple>

#include "app/font_match/detail/index_files.h"
#include "app/font_match/font_match.h"
#include "app/text_toolkit/char_class.h"
#include "app/text_toolkit/rendering.h"
#include "app/text_toolkit/stats.h"

namespace app::font_match {
namespace {

using text_toolkit::CoverageMap;
using text_toolkit::round_half_even;

constexpr int kSupersample = 4;
constexpr double kFillWeight = 0.6;

bool is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// Mean squared difference with both maps centred on a canvas as large as both, so a size
// difference counts as error.
double shape_mse(const CoverageMap& a, const CoverageMap& b) {
  const int h = std::max(a.height, b.height);
  const int w = std::max(a.width, b.width);
  if (h == 0 || w == 0) return 0.0;
  std::vector<float> canvas(size_t(w) * h, 0.f);
  auto place = [&](const CoverageMap& m, float sign) {
    const int oy = (h - m.height) / 2, ox = (w - m.width) / 2;
    for (int y = 0; y < m.height; ++y) {
      for (int x = 0; x < m.width; ++x) canvas[size_t(oy + y) * w + ox + x] += sign * m.at(x, y);
    }
  };
  place(a, 1.f);
  place(b, -1.f);
  double sum = 0;
  for (float d : canvas) sum += double(d) * d;
  return sum / double(canvas.size());
}

double fill_share(const CoverageMap& m) {
  if (m.data.empty()) return 0.0;
  size_t n = 0;
  for (float v : m.data) n += v > 0.5f;
  return double(n) / double(m.data.size());
}

double shape_score(const CoverageMap& rendered, const CoverageMap& sample) {
  return shape_mse(rendered, sample) +
         kFillWeight * std::abs(fill_share(rendered) - fill_share(sample));
}

// The glyph at its real size: drawn four times larger and reduced by area averaging.
std::optional<CoverageMap> render_glyph_1x(detail::GlyphRenderer& font, char32_t ch, double size) {
  const int px = int(std::max<long long>(4, round_half_even(size * kSupersample)));
  std::optional<CoverageMap> big = font.glyph(ch, px);
  if (!big) return std::nullopt;
  return image::resize(*big, std::max(1, big->width / kSupersample),
                       std::max(1, big->height / kSupersample), image::Filter::kBox);
}

std::optional<double> ink_height(detail::GlyphRenderer& font, char32_t ch, double s) {
  const int px = int(std::max<long long>(4, round_half_even(s * kSupersample)));
  const std::optional<CoverageMap> m = font.glyph(ch, px);
  if (!m) return std::nullopt;
  return m->height / double(kSupersample);
}

// The calibrated size of (font file, character, rounded target): the area's only memory
// besides the files under "font-index/". One per process, never emptied (a few entries per
// matched glyph); thread-safe.
class SizeCalibrations {
 public:
  static SizeCalibrations& process_wide() {
    static SizeCalibrations calibrations;
    return calibrations;
  }
  using Key = std::tuple<std::string, char32_t, long long>;
  std::optional<double> find(const Key& key) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = sizes_.find(key);
    return it == sizes_.end() ? std::nullopt : std::optional<double>(it->second);
  }
  void store(const Key& key, double size) {
    std::lock_guard<std::mutex> hold(lock_);
    sizes_[key] = size;
  }

 private:
  mutable std::mutex lock_;
  std::map<Key, double> sizes_;
};

struct Scored {
  MatchCandidate c;
  size_t order;
};

std::vector<MatchCandidate> best_first(std::vector<Scored> scored, int top_k) {
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.c.mse < b.c.mse; });
  std::vector<MatchCandidate> out;
  for (size_t i = 0; i < scored.size() && out.size() < size_t(std::max(1, top_k)); ++i) {
    out.push_back(std::move(scored[i].c));
  }
  return out;
}

}  // namespace

namespace detail {

double calibrate_size(GlyphRenderer& font, const std::string& font_path, char32_t ch,
                      double target) {
  SizeCalibrations& calibrations = SizeCalibrations::process_wide();
  const SizeCalibrations::Key key{font_path, ch, round_half_even(target)};
  if (const std::optional<double> known = calibrations.find(key)) return *known;
  const double lo = std::max(4.0, 0.8 * target);
  const double hi = std::max(lo + 4.0, 2.6 * target);
  std::optional<double> best, best_err;
  auto consider = [&](double s) {
    const std::optional<double> h = ink_height(font, ch, s);
    if (!h) return;
    const double err = std::abs(*h - target);
    if (!best_err || err < *best_err) {
      best = s;
      best_err = err;
    }
  };
  for (double s = lo; s <= hi; s += 2.0) consider(s);
  if (!best) return target;
  const double from = std::max(lo, *best - 2.0), to = std::min(hi, *best + 2.0);
  for (double s = from; s <= to; s += 0.25) consider(s);
  calibrations.store(key, *best);
  return *best;
}

}  // namespace detail

double calibrate_size(const std::string& font_path, char32_t ch, double target) {
  detail::GlyphRenderer font(font_path);
  return detail::calibrate_size(font, font_path, ch, target);
}

std::vector<MatchCandidate> match_font(const std::vector<GlyphSample>& samples,
                                       const std::vector<RegistryEntry>& registry,
                                       const std::map<char32_t, FingerprintMatrix>& matrices,
                                       int top_k, const Progress& progress) {
  if (samples.empty() || registry.empty()) return {};
  const std::vector<int> order = coarse_scores(samples, registry, matrices).first;

  // The size is calibrated on the tallest Han glyph (any glyph when there is none).
  const bool any_han = std::any_of(samples.begin(), samples.end(),
                                   [](const GlyphSample& s) { return is_han(s.ch); });
  const GlyphSample* calib = nullptr;
  for (const GlyphSample& s : samples) {
    if (any_han && !is_han(s.ch)) continue;
    if (!calib || s.alpha.height > calib->alpha.height) calib = &s;
  }

  const size_t count = std::min(order.size(), size_t(REFINE_TOP));
  std::vector<Scored> scored;
  for (size_t n = 0; n < count; ++n) {
    const RegistryEntry& font = registry[size_t(order[n])];
    if (progress)
      progress("精匹配字体 " + std::to_string(n + 1) + "/" + std::to_string(count) + "：" +
               font.name);
    detail::GlyphRenderer face(font.path);
    const double size = detail::calibrate_size(face, font.path, calib->ch, calib->alpha.height);
    double total = 0;
    for (const GlyphSample& s : samples) {
      const std::optional<CoverageMap> r = render_glyph_1x(face, s.ch, size);
      total += r ? shape_score(*r, s.alpha) : 1.0;
    }
    scored.push_back({{font.path, font.name, total / double(samples.size()), size}, n});
  }
  return best_first(std::move(scored), top_k);
}

std::vector<MatchCandidate> match_font_string(std::string_view text, const CoverageMap& line,
                                              const std::vector<RegistryEntry>& registry, int top_k,
                                              const Progress& progress) {
  std::u32string chars = text_toolkit::utf8_to_u32(text);
  auto blank = [](char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\u3000';
  };
  while (!chars.empty() && blank(chars.back())) chars.pop_back();
  size_t lead = 0;
  while (lead < chars.size() && blank(chars[lead])) ++lead;
  chars.erase(0, lead);
  if (chars.empty() || line.empty()) return {};
  const std::string stripped = text_toolkit::u32_to_utf8(chars);
  const double target = line.height;
  char32_t probe = chars.front();
  for (char32_t c : chars) {
    if (is_han(c)) {
      probe = c;
      break;
    }
  }
  const double fill = fill_share(line);
  std::vector<Scored> scored;
  for (size_t i = 0; i < registry.size(); ++i) {
    if (progress && i % 20 == 0) {
      progress("整串比对 " + std::to_string(i) + "/" + std::to_string(registry.size()) + "…");
    }
    const RegistryEntry& font = registry[i];
    detail::GlyphRenderer face(font.path);
    const double size = detail::calibrate_size(face, font.path, probe, target);
    std::optional<CoverageMap> r;
    try {
      r = text_toolkit::render_text_alpha(stripped, font.path, size, 8);
    } catch (const std::exception&) {
    }
    if (!r) continue;
    const double score = shape_mse(*r, line) + kFillWeight * std::abs(fill_share(*r) - fill);
    scored.push_back({{font.path, font.name, score, size}, i});
  }
  return best_first(std::move(scored), top_k);
}

}  // namespace app::font_match
