// Segments of a measured line: runs of characters that share one font, size and ink.
// Groups follow the text's spaces and are cut again where the glyph size jumps; each
// gets font candidates for the whole run and for its CJK and other characters apart.
#include <algorithm>
#include <set>

#include "app/batch_edit/detail/internal.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/char_class.h"

namespace app::batch_edit {

using namespace text_toolkit;

namespace {

using Pairs = std::vector<glyph_bank::GlyphPair>;

// A capsule edge or a full stop changes only the height, a descender only the bottom:
// a new run starts where both change.
bool size_jumps(const Rect& a, const Rect& b) {
  const int h0 = a.height(), h1 = b.height();
  if (h0 <= 0 || h1 <= 0) return false;
  return std::abs(a.y1 - b.y1) >= 3 && double(std::max(h0, h1)) / std::min(h0, h1) >= 1.25;
}

// The font size a glyph box suggests, from the share of the em its ink fills: Han
// characters fill about 0.92 of it (width or height, so 「一」 counts too), digits about
// 0.74 in height. Other characters (Latin letters of mixed heights, punctuation) give 0.
double printed_size(char32_t ch, const Rect& b) {
  const bool han = (ch >= 0x3400 && ch <= 0x4DBF) || (ch >= 0x4E00 && ch <= 0x9FFF) ||
                   (ch >= 0xF900 && ch <= 0xFAFF);
  if (han) return std::max(b.width(), b.height()) / 0.92;
  if (ch >= U'0' && ch <= U'9') return b.height() / 0.74;
  return 0;
}

// Where a run of one size on a shared baseline (「12期免息」 beside a smaller 「低至49.45元」)
// meets the next: the nearest sized glyph on each side differ by 1.25 times or more.
// Adjacent boxes alone cannot tell this: a digit is lower than a Han character of its own
// size, and punctuation is lower still.
std::vector<size_t> size_cuts(const Pairs& pairs, size_t a, size_t b) {
  std::vector<size_t> cuts;
  double left = 0;
  for (size_t i = a; i + 1 < b; ++i) {
    if (const double s = printed_size(pairs[i].first, pairs[i].second); s > 0) left = s;
    if (left <= 0) continue;
    double right = 0;
    for (size_t j = i + 1; j < b && right <= 0; ++j)
      right = printed_size(pairs[j].first, pairs[j].second);
    if (right > 0 && std::max(left, right) / std::min(left, right) >= 1.25) {
      cuts.push_back(i + 1);
      left = 0;
    }
  }
  return cuts;
}

std::string font_class(char32_t ch) { return char_class(ch) == "cjk" ? "cjk" : "latin"; }

std::u32string sorted_distinct(std::u32string_view chars) {
  std::set<char32_t> s(chars.begin(), chars.end());
  return std::u32string(s.begin(), s.end());
}

nlohmann::json class_fonts_json(const std::vector<font_match::MatchCandidate>& c) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : c) {
    out.push_back({{"name", m.name},
                   {"path", m.path},
                   {"mse", detail::round_to(m.mse, 5)},
                   {"size", detail::round_to(m.size, 2)}});
  }
  return out;
}

}  // namespace

nlohmann::json analyze_segments(const GreyPlane& grey, const image::Image& rgb,
                                std::string_view text, const Pairs& pairs,
                                std::optional<Polarity> polarity, const ProgressSink& progress) {
  // Whitespace groups of the text, as index ranges into the pairs.
  std::vector<std::pair<size_t, size_t>> groups;
  size_t count = 0, start = 0;
  bool open = false;
  for (char32_t cp : utf8_to_u32(text)) {
    if (glyph_bank::is_space(cp)) {
      if (open) groups.emplace_back(start, count);
      open = false;
      continue;
    }
    if (!open) start = count;
    open = true;
    ++count;
  }
  if (open) groups.emplace_back(start, count);
  if (groups.empty() || count != pairs.size()) return nlohmann::json::array();

  std::vector<std::pair<size_t, size_t>> runs;
  for (auto [a, b] : groups) {
    size_t s = a;
    const std::vector<size_t> cuts = size_cuts(pairs, a, b);
    for (size_t i = a + 1; i < b; ++i) {
      if (size_jumps(pairs[i - 1].second, pairs[i].second) ||
          std::find(cuts.begin(), cuts.end(), i) != cuts.end()) {
        runs.emplace_back(s, i);
        s = i;
      }
    }
    runs.emplace_back(s, b);
  }

  const std::pair<int, int> canvas{grey.width, grey.height};
  nlohmann::json segments = nlohmann::json::array();
  try {
    for (auto [a, b] : runs) {
      std::u32string chars;
      Rect box = pairs[a].second;
      std::vector<font_match::GlyphSample> samples;
      for (size_t i = a; i < b; ++i) {
        chars.push_back(pairs[i].first);
        box = hull(box, pairs[i].second);
        if (auto al = glyph_alpha(grey, _pad_rect(pairs[i].second, 3, canvas), 0.3, polarity)) {
          samples.push_back(font_match::GlyphSample{pairs[i].first, std::move(*al)});
        }
      }
      if (samples.empty()) return nlohmann::json::array();
      const font_match::FontIndex index =
          font_match::ensure_index(sorted_distinct(chars), progress);
      const auto best =
          font_match::match_font(samples, index.registry, index.matrices, 5, progress);
      if (best.empty()) return nlohmann::json::array();

      nlohmann::json by_class = nlohmann::json::object();
      nlohmann::json paths = nlohmann::json::object();
      for (const char* cls : {"cjk", "latin"}) {
        std::vector<font_match::GlyphSample> part;
        for (const auto& s : samples) {
          if (font_class(s.ch) == cls) part.push_back(s);
        }
        if (part.empty()) continue;
        try {
          const auto m = font_match::match_font(part, index.registry, index.matrices, 5, progress);
          if (m.empty()) continue;
          by_class[cls] = class_fonts_json(m);
          paths[cls] = m.front().path;
        } catch (const std::exception&) {
          // A class that cannot be matched alone is left out.
        }
      }
      std::string main_path = best.front().path;
      double size = best.front().size;
      for (const char* cls : {"latin", "cjk"}) {  // cjk last: it wins
        if (by_class.contains(cls)) {
          main_path = by_class[cls][0]["path"];
          size = by_class[cls][0]["size"];
        }
      }
      Pairs seg_pairs(pairs.begin() + long(a), pairs.begin() + long(b));
      segments.push_back(
          {{"text", u32_to_utf8(chars)},
           {"ink_bbox", rect_json(box)},
           {"glyphs", detail::glyphs_json(seg_pairs)},
           {"fonts", detail::fonts_json(best)},
           {"fonts_by_class", std::move(by_class)},
           {"font_paths", std::move(paths)},
           {"font_path", main_path},
           {"size", detail::round_to(size, 2)},
           {"ink", detail::rgb_json(
                       ink_color(rgb, clamp_rect(box, rgb.width, rgb.height), 0.75, polarity))},
           {"confidence", detail::confidence_of(best.front().mse)}});
    }
  } catch (const std::exception&) {
    return nlohmann::json::array();  // the caller measures the whole line instead
  }
  return segments;
}

namespace detail {

nlohmann::json pick_segments(const GreyPlane& grey, const image::Image& rgb, std::string_view text,
                             const std::vector<std::vector<Rect>>& windows,
                             std::optional<Polarity> polarity, const ProgressSink& progress) {
  const std::u32string chars = glyph_bank::non_space_chars(text);
  font_match::FontIndex index;
  try {
    index = font_match::ensure_index(sorted_distinct(chars), progress);
  } catch (const std::exception&) {
    return nlohmann::json::array();
  }
  const std::pair<int, int> canvas{grey.width, grey.height};
  const std::vector<Rect>* winner = nullptr;
  double best = 0;
  for (const auto& w : windows) {
    if (w.size() != chars.size()) continue;
    std::vector<font_match::GlyphSample> samples;
    bool inked = true;
    for (size_t i = 0; i < w.size() && inked; ++i) {
      auto al = glyph_alpha(grey, _pad_rect(w[i], 3, canvas), 0.3, polarity);
      if (!al)
        inked = false;
      else
        samples.push_back(font_match::GlyphSample{chars[i], std::move(*al)});
    }
    if (!inked) continue;
    const auto [order, scores] = font_match::coarse_scores(samples, index.registry, index.matrices);
    if (order.empty()) continue;
    const double score = scores[size_t(order.front())];
    if (!winner || score < best) {
      winner = &w;
      best = score;
    }
  }
  if (!winner) return nlohmann::json::array();
  std::vector<glyph_bank::GlyphPair> pairs;
  for (size_t i = 0; i < chars.size(); ++i) pairs.emplace_back(chars[i], (*winner)[i]);
  return analyze_segments(grey, rgb, text, pairs, polarity, progress);
}

}  // namespace detail

std::optional<Rect> _tighten_to_text_line(const GreyPlane& grey, const Rect& bbox) {
  if (bbox.empty()) return std::nullopt;
  const std::pair<int, int> canvas{grey.width, grey.height};
  const Rect probe = _pad_rect(bbox, 3, canvas);
  const Polarity pol =
      detect_ink_polarity(image::crop(grey, probe.x0, probe.y0, probe.x1, probe.y1));
  const PlacedCoverage pa = ink_alpha(grey, probe, 0.1, pol);
  const Rect in =
      intersect(Rect{pa.ox, pa.oy, pa.ox + pa.alpha.width, pa.oy + pa.alpha.height}, bbox);
  if (in.empty()) return std::nullopt;
  std::vector<int> sums(size_t(in.height()), 0);
  for (int y = in.y0; y < in.y1; ++y) {
    const float* row = pa.alpha.row(y - pa.oy);
    for (int x = in.x0; x < in.x1; ++x) sums[size_t(y - in.y0)] += row[x - pa.ox] > 0.3f;
  }
  const int largest = *std::max_element(sums.begin(), sums.end());
  if (largest < 2) return std::nullopt;
  const double hot = std::max(2.0, 0.35 * largest), warm = std::max(2.0, 0.12 * largest);
  int first = -1, last = -1;
  long long best_total = -1;
  for (int y = 0; y < int(sums.size());) {
    if (sums[size_t(y)] < hot) {
      ++y;
      continue;
    }
    int e = y;
    long long total = 0;
    while (e < int(sums.size()) && sums[size_t(e)] >= hot) total += sums[size_t(e++)];
    if (total > best_total) {
      best_total = total;
      first = y;
      last = e - 1;
    }
    y = e;
  }
  while (first > 0 && sums[size_t(first - 1)] >= warm) --first;
  while (last + 1 < int(sums.size()) && sums[size_t(last + 1)] >= warm) ++last;
  if (last - first < 8) return std::nullopt;
  return Rect{bbox.x0, in.y0 + first, bbox.x1, in.y0 + last + 1};
}

}  // namespace app::batch_edit
