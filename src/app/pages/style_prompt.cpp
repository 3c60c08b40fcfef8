#include "app/pages/style_prompt.h"

#include <algorithm>
#include <optional>

#include "app/pages/detail/u32_text.h"

namespace app::pages {
namespace {

using namespace detail;

struct Alias {
  std::u32string name;
  std::u32string label;
};

// Every alias, longest first; equal lengths keep the table order.
const std::vector<Alias>& aliases_longest_first() {
  static const std::vector<Alias> list = [] {
    std::vector<Alias> out;
    for (const StyleField& f : style_prompt_fields())
      for (const char* a : f.aliases) out.push_back({u32(a), u32(f.label)});
    std::stable_sort(out.begin(), out.end(),
                     [](const Alias& a, const Alias& b) { return a.name.size() > b.name.size(); });
    return out;
  }();
  return list;
}

// Labels with their values, in order of first appearance.
class Collected {
 public:
  void add(std::u32string_view label, std::u32string_view raw) {
    std::u32string value = strip(collapse_spaces(raw), U"。；;，, ");
    if (label.empty() || value.empty()) return;
    for (auto& [l, text] : items_) {
      if (l != label) continue;
      if (!contains(text, value)) text += U"，" + value;
      return;
    }
    items_.emplace_back(std::u32string(label), value);
  }
  bool empty() const { return items_.empty(); }
  std::u32string joined() const {
    std::u32string out;
    for (const auto& [l, text] : items_) {
      if (!out.empty()) out += U"；";
      out += l + U"：" + text;
    }
    return out;
  }

 private:
  std::vector<std::pair<std::u32string, std::u32string>> items_;
};

// The label a fragment speaks of: "风格" for any mention of style, else the alias found
// earliest (the longer one on a tie).
std::optional<std::u32string> label_of(std::u32string_view fragment) {
  if (contains(fragment, U"风格") || contains(fragment, U"画风")) return U"风格";
  size_t best_pos = std::u32string_view::npos;
  const Alias* best = nullptr;
  for (const Alias& a : aliases_longest_first()) {
    size_t pos = fragment.find(a.name);
    if (pos != std::u32string_view::npos && pos < best_pos) {  // longest-first keeps ties
      best_pos = pos;
      best = &a;
    }
  }
  if (!best) return std::nullopt;
  return best->label;
}

struct Marker {
  size_t start = 0;
  size_t end = 0;  // just after the alias and, for "label：", the colon
  std::u32string label;
};

enum class MarkerKind { kExplicit, kSuffix };

// How much of the text after an alias belongs to an explicit marker (0 for a
// look-ahead ending such as "为"), or nothing when the alias is not one.
std::optional<size_t> explicit_tail(std::u32string_view line, size_t at) {
  size_t q = at;
  while (q < line.size() && is_space(line[q])) ++q;
  if (q < line.size() && (line[q] == U':' || line[q] == U'：')) return q + 1 - at;
  for (std::u32string_view end : {U"——", U"--", U"为", U"是"})
    if (starts_with(line, at, end)) return 0;
  return std::nullopt;
}

bool suffix_follows(std::u32string_view line, size_t at) {
  return at == line.size() ||
         std::u32string_view(U"；;，,。").find(line[at]) != std::u32string::npos;
}

// Non-overlapping occurrences scanned left to right, the longest alias tried first.
std::vector<Marker> find_markers(std::u32string_view line, MarkerKind kind) {
  std::vector<Marker> out;
  size_t p = 0;
  while (p < line.size()) {
    bool matched = false;
    if (p == 0 || line[p - 1] != U'插') {
      for (const Alias& a : aliases_longest_first()) {
        if (!starts_with(line, p, a.name)) continue;
        const size_t alias_end = p + a.name.size();
        size_t tail = 0;
        if (kind == MarkerKind::kExplicit) {
          auto t = explicit_tail(line, alias_end);
          if (!t) continue;
          tail = *t;
        } else if (!suffix_follows(line, alias_end)) {
          continue;
        }
        out.push_back({p, alias_end + tail, a.label});
        p = alias_end + tail;
        matched = true;
        break;
      }
    }
    if (!matched) ++p;
  }
  return out;
}

std::vector<std::u32string> split_lines(std::u32string_view text) {
  std::vector<std::u32string> lines;
  std::u32string cur;
  auto flush = [&] {
    std::u32string line = strip(cur, U"。");
    if (!line.empty()) lines.push_back(line);
    cur.clear();
  };
  for (char32_t c : text) {
    if (c == U'；' || c == U';' || c == U'\n' || c == U'\r') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return lines;
}

std::vector<std::u32string> split_commas(std::u32string_view text) {
  std::vector<std::u32string> pieces(1);
  for (char32_t c : text) {
    if (c == U'，' || c == U',') {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return pieces;
}

void read_marked_line(std::u32string_view line, const std::vector<Marker>& markers,
                      Collected& out) {
  std::u32string before = trim_u32(line.substr(0, markers.front().start));
  if (!before.empty()) {
    if (auto label = label_of(before)) out.add(*label, before);
  }
  for (size_t i = 0; i < markers.size(); ++i) {
    const size_t next = i + 1 < markers.size() ? markers[i + 1].start : line.size();
    const Marker& m = markers[i];
    std::u32string value = strip(line.substr(m.end, next - m.end), U"：:，,—-");
    if (value.empty() && i > 0 && markers[i - 1].end < m.start) {
      std::u32string_view between = line.substr(markers[i - 1].end, m.start - markers[i - 1].end);
      if (!trim_u32(between).empty()) {
        std::vector<std::u32string> pieces = split_commas(between);
        std::u32string head;
        for (size_t k = 0; k + 1 < pieces.size(); ++k) {
          std::u32string piece = strip(pieces[k], U"。；;，,");
          if (piece.empty()) continue;
          if (!head.empty()) head += U"，";
          head += piece;
        }
        out.add(markers[i - 1].label, head);
        out.add(m.label, strip(pieces.back(), U"。；;，,"));
        continue;
      }
    }
    out.add(m.label, value);
  }
}

void read_unmarked_line(std::u32string_view line, Collected& out) {
  const size_t colon = line.find_first_of(U":：");
  if (colon != std::u32string_view::npos && colon >= 1 && colon <= 16 && colon + 1 < line.size()) {
    std::u32string_view label_text = line.substr(0, colon);
    std::optional<std::u32string> label = label_of(label_text);
    if (!label) {
      for (const Alias& a : aliases_longest_first())
        if (a.name == label_text) label = a.label;
    }
    if (label) out.add(*label, line.substr(colon + 1));
    return;
  }
  for (const Alias& a : aliases_longest_first()) {
    if (!starts_with(line, 0, a.name)) continue;
    std::u32string_view rest = line.substr(a.name.size());
    if (!rest.empty() && (rest.front() == U':' || rest.front() == U'：')) rest.remove_prefix(1);
    out.add(a.label, rest);
    return;
  }
  out.add(U"风格", line);
}

}  // namespace

const std::vector<StyleField>& style_prompt_fields() {
  static const std::vector<StyleField> fields = {
      {"风格", {"风格", "整体视觉风格", "视觉风格", "艺术风格", "画风"}},
      {"配色", {"配色", "配色方案", "色彩", "色彩系统", "色调"}},
      {"材质", {"材质", "材质质感", "质感"}},
      {"光影", {"光影", "光影效果", "光效", "光照"}},
      {"构图", {"构图", "版式构图", "版式"}},
      {"字体", {"字体", "字体字形", "字形"}},
      {"图形", {"图形", "装饰图形", "装饰"}},
      {"氛围", {"氛围", "氛围情绪", "情绪"}},
  };
  return fields;
}

std::string normalize_style_prompt(std::string_view text) {
  const std::u32string input = u32(text);
  if (trim_u32(input).empty()) return {};
  Collected out;
  for (const std::u32string& line : split_lines(input)) {
    std::vector<Marker> explicit_markers = find_markers(line, MarkerKind::kExplicit);
    std::vector<Marker> suffix = find_markers(line, MarkerKind::kSuffix);
    std::vector<Marker> markers;
    if (!explicit_markers.empty()) {
      markers = explicit_markers;
      const size_t last_end = explicit_markers.back().end;
      for (const Marker& m : suffix)
        if (m.start >= last_end) markers.push_back(m);
    } else if (suffix.size() == 1 && suffix.front().start > 0) {
      markers = suffix;
    }
    if (!markers.empty()) {
      read_marked_line(line, markers, out);
    } else {
      read_unmarked_line(line, out);
    }
  }
  if (!out.empty()) return utf8(out.joined());
  std::u32string whole = strip(collapse_spaces(input), U"。；;");
  if (whole.size() > 160) whole.resize(160);
  return utf8(U"风格：" + whole);
}

std::vector<StyleTerm> style_prompt_terms(std::string_view text) {
  return split_style_terms(normalize_style_prompt(text));
}

std::vector<StyleTerm> split_style_terms(std::string_view normalized_text) {
  std::vector<StyleTerm> terms;
  const std::u32string normalized = u32(normalized_text);
  size_t b = 0;
  while (b <= normalized.size()) {
    size_t e = normalized.find(U'；', b);
    if (e == std::u32string::npos) e = normalized.size();
    std::u32string_view item = std::u32string_view(normalized).substr(b, e - b);
    const size_t colon = item.find_first_of(U":：");
    if (colon != std::u32string_view::npos && colon > 0 && colon + 1 < item.size())
      terms.push_back({utf8(item.substr(0, colon)), utf8(item.substr(colon + 1))});
    b = e + 1;
  }
  return terms;
}

}  // namespace app::pages
