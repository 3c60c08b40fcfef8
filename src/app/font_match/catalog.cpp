// The font catalogue: font folders, the faces of every file (face-list cache), the
// registry of CJK-capable files, the index status and the lookup by family name.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>

#include "app/common/app_data.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/font_match/detail/index_files.h"
#include "app/font_match/font_match.h"
#include "app/platform/paths.h"
#include "app/text_toolkit/rendering.h"

namespace app::font_match {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char32_t kCjkProbes[] = {U'元', U'京', U'豆', U'价'};
constexpr double kSameBoxMse = 0.002;
constexpr int kMaxFacesPerFile = 32;
constexpr int kFaceOpenPx = 24;

bool is_font_file(const fs::path& p) {
  const std::string ext = to_lower_ascii(p.extension().string());
  return ext == ".ttf" || ext == ".otf" || ext == ".ttc";
}

bool recursive_dirs() {
#if defined(_WIN32) || defined(__APPLE__)
  return false;
#else
  return true;
#endif
}

// Every font file of the folders in order, sorted by name within each folder, each
// path once; missing or unreadable folders are skipped.
std::vector<fs::path> collect_font_files() {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const fs::path& dir : font_dirs()) {
    std::vector<fs::path> here;
    std::error_code ec;
    auto take = [&](const fs::directory_entry& e) {
      std::error_code fec;
      if (e.is_regular_file(fec) && is_font_file(e.path())) here.push_back(e.path());
    };
    if (recursive_dirs()) {
      for (fs::recursive_directory_iterator
               it(dir, fs::directory_options::skip_permission_denied, ec),
           end;
           !ec && it != end; it.increment(ec)) {
        take(*it);
      }
    } else {
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) take(*it);
    }
    std::sort(here.begin(), here.end());
    for (const fs::path& p : here) {
      if (seen.insert(p.lexically_normal().string()).second) out.push_back(p);
    }
  }
  return out;
}

std::optional<json> read_json_file(const fs::path& p) {
  try {
    json v = parse_json_or_discarded(read_file_bytes(p));
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Cache writes are best effort: the caller has its result either way.
void write_json_file(const fs::path& p, const json& v) {
  try {
    atomic_write_text(p, dump_json_pretty(v));
  } catch (const std::exception&) {
  }
}

std::optional<RegistryEntry> stat_entry(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  const auto written = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(written).time_since_epoch());
  return RegistryEntry{platform::path_to_utf8(p), p.stem().string(), int64_t(secs.count()),
                       int64_t(size)};
}

// A face without CJK glyphs draws the same missing-glyph box for every probe.
bool looks_cjk(const std::string& path, int index) {
  std::vector<std::vector<float>> prints;
  detail::GlyphRenderer face(path, index);
  for (char32_t ch : kCjkProbes) {
    const std::optional<text_toolkit::CoverageMap> m = face.glyph(ch, RENDER_PX);
    if (!m) return false;
    std::optional<std::vector<float>> fp = fingerprint(*m);
    if (!fp) return false;
    prints.push_back(std::move(*fp));
  }
  for (size_t i = 0; i < prints.size(); ++i) {
    for (size_t j = i + 1; j < prints.size(); ++j) {
      double sum = 0;
      for (size_t k = 0; k < prints[i].size(); ++k) {
        const double d = prints[i][k] - prints[j][k];
        sum += d * d;
      }
      if (sum / double(prints[i].size()) < kSameBoxMse) return false;
    }
  }
  return true;
}

struct RawFace {
  int index = 0;
  std::string family, style;
};

std::vector<RawFace> faces_of(const fs::path& p) {
  std::vector<RawFace> out;
  const std::string ext = to_lower_ascii(p.extension().string());
  const int limit = ext == ".ttc" ? kMaxFacesPerFile : 1;
  for (int i = 0; i < limit; ++i) {
    try {
      const text_toolkit::FontFace face =
          text_toolkit::load_font(platform::path_to_utf8(p), kFaceOpenPx, i);
      out.push_back({i, face.family_name(), face.style_name()});
    } catch (const std::exception&) {
      break;
    }
  }
  if (out.empty()) out.push_back({0, "", ""});
  return out;
}

// The face-list cache also records each file's mtime and size ("file_mtime",
// "file_size"), so that a font replaced or removed since does not stay in the picker.
json cache_entry(const FaceEntry& f, const RegistryEntry& file) {
  json j = to_json(f);
  j["file_mtime"] = file.mtime;
  j["file_size"] = file.size;
  return j;
}

bool files_unchanged(const json& entries) {
  std::set<std::string> seen;
  try {
    for (const json& e : entries) {
      const std::string path = e.value("path", "");
      if (!seen.insert(path).second) continue;
      const std::optional<RegistryEntry> now = stat_entry(platform::path_from_utf8(path));
      if (!now || now->mtime != e.value("file_mtime", int64_t(-1)) ||
          now->size != e.value("file_size", int64_t(-1))) {
        return false;
      }
    }
  } catch (const json::exception&) {
    return false;
  }
  return true;
}

std::optional<FaceEntry> face_from_json(const json& j) {
  if (!j.is_object() || !j.contains("path") || !j["path"].is_string() ||
      j["path"].get<std::string>().empty()) {
    return std::nullopt;
  }
  FaceEntry f;
  try {  // a field of the wrong type makes the whole cache count as damaged
    f.path = j["path"].get<std::string>();
    f.index = j.value("index", 0);
    f.family = j.value("family", "");
    f.style = j.value("style", "");
    f.alias = j.value("alias", "");
    f.stem = j.value("stem", "");
    f.weight = j.value("weight", 400);
    f.cjk = j.value("cjk", false);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return f;
}

json registry_json(const std::vector<RegistryEntry>& reg) {
  json arr = json::array();
  for (const RegistryEntry& r : reg) {
    arr.push_back({{"path", r.path}, {"name", r.name}, {"mtime", r.mtime}, {"size", r.size}});
  }
  return arr;
}

std::optional<std::vector<RegistryEntry>> read_registry() {
  const std::optional<json> j = read_json_file(detail::registry_file());
  if (!j || !j->is_array() || j->empty()) return std::nullopt;
  std::vector<RegistryEntry> out;
  try {
    for (const json& e : *j) {
      out.push_back({e.at("path").get<std::string>(), e.value("name", ""),
                     e.value("mtime", int64_t(0)), e.value("size", int64_t(0))});
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

std::vector<RegistryEntry> scan_fonts(const Progress& progress) {
  std::vector<RegistryEntry> files;
  for (const fs::path& p : collect_font_files()) {
    if (std::optional<RegistryEntry> e = stat_entry(p)) files.push_back(std::move(*e));
  }
  const size_t total = files.size();
  if (progress) progress("扫描到 " + std::to_string(total) + " 个字体文件，正在筛出中文字体…");
  std::vector<RegistryEntry> out;
  for (size_t i = 0; i < total; ++i) {
    if (progress && i % 20 == 0) {
      progress("筛选字体 " + std::to_string(i) + "/" + std::to_string(total) + "…");
    }
    if (looks_cjk(files[i].path, 0)) out.push_back(files[i]);
  }
  return out;
}

// A stored entry whose file was replaced or removed no longer describes it: removed
// files leave the registry, changed ones are tested again.
bool refresh_changed(std::vector<RegistryEntry>& reg) {
  bool changed = false;
  std::vector<RegistryEntry> kept;
  for (RegistryEntry& r : reg) {
    std::optional<RegistryEntry> now = stat_entry(platform::path_from_utf8(r.path));

    if (now && now->mtime == r.mtime && now->size == r.size) {
      kept.push_back(std::move(r));
      continue;
    }
    changed = true;
    if (now && looks_cjk(now->path, 0)) {
      now->name = r.name.empty() ? now->name : r.name;
      kept.push_back(std::move(*now));
    }
  }
  reg = std::move(kept);
  return changed;
}

}  // namespace

nlohmann::json to_json(const FaceEntry& f) {
  return {{"path", f.path},   {"index", f.index}, {"family", f.family}, {"style", f.style},
          {"alias", f.alias}, {"stem", f.stem},   {"weight", f.weight}, {"cjk", f.cjk}};
}

std::vector<fs::path> font_dirs() {
#ifdef _WIN32
  const char sep = ';';
#else
  const char sep = ':';
#endif
  std::vector<fs::path> out;
  if (const std::string env = platform::env_utf8("ZELVOR_FONT_DIRS").value_or("");
      !trim(env).empty()) {
    std::string_view rest(env);
    while (!rest.empty()) {
      const size_t at = rest.find(sep);
      const std::string part = trim(rest.substr(0, at));
      if (!part.empty()) out.push_back(expand_home(part));
      rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    }
    return out;
  }
  const fs::path home = home_dir();
#if defined(__APPLE__)
  out = {home / "Library/Fonts", "/Library/Fonts", "/System/Library/Fonts",
         "/System/Library/Fonts/Supplemental"};
#elif defined(_WIN32)
  const std::string windir = platform::env_utf8("WINDIR").value_or("");
  out = {platform::path_from_utf8(windir.empty() ? "C:/Windows" : windir) / "Fonts",
         home / "AppData/Local/Microsoft/Windows/Fonts"};
#else
  out = {home / ".fonts", home / ".local/share/fonts", "/usr/share/fonts",
         "/usr/local/share/fonts"};
#endif
  return out;
}

fs::path index_root() { return app_data_dir() / "font-index"; }

std::vector<FaceEntry> list_fonts(bool force, const Progress& progress) {
  const fs::path cache =
      index_root() / platform::path_from_utf8(std::string("list-") + LIST_VERSION + ".json");

  if (!force) {
    if (std::optional<json> j = read_json_file(cache); j && j->is_array() && !j->empty()) {
      std::vector<FaceEntry> out;
      for (const json& e : *j) {
        std::optional<FaceEntry> f = face_from_json(e);
        if (!f) break;
        out.push_back(std::move(*f));
      }
      if (out.size() == j->size() && files_unchanged(*j)) return out;
    }
  }
  const std::vector<fs::path> files = collect_font_files();
  std::vector<FaceEntry> out;
  std::map<std::string, RegistryEntry> stats;
  for (size_t n = 1; n <= files.size(); ++n) {
    if (progress && n % 25 == 0) {
      progress("扫描字体 " + std::to_string(n) + "/" + std::to_string(files.size()) + "…");
    }
    const fs::path& p = files[n - 1];
    const std::optional<RegistryEntry> st = stat_entry(p);
    if (!st) continue;  // vanished while we scanned
    stats.emplace(platform::path_to_utf8(p), *st);
    for (const RawFace& raw : faces_of(p)) {
      FaceEntry f;
      f.path = platform::path_to_utf8(p);

      f.index = raw.index;
      f.stem = p.stem().string();
      f.family = trim(raw.family);
      if (f.family.empty()) f.family = f.stem;
      if (f.family.empty() || f.family[0] == '.') continue;  // hidden system faces
      f.style = trim(raw.style).empty() ? "Regular" : trim(raw.style);
      f.alias = cjk_alias(f.family);
      f.weight = weight_rank(f.style);
      f.cjk = looks_cjk(f.path, f.index);
      out.push_back(std::move(f));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const FaceEntry& a, const FaceEntry& b) {
    const std::string fa = to_lower_ascii(a.family), fb = to_lower_ascii(b.family);
    return std::make_tuple(!a.cjk, fa, a.weight, a.index) <
           std::make_tuple(!b.cjk, fb, b.weight, b.index);
  });
  json arr = json::array();
  for (const FaceEntry& f : out) arr.push_back(cache_entry(f, stats.at(f.path)));
  write_json_file(cache, arr);
  return out;
}

std::vector<RegistryEntry> ensure_registry(const Progress& progress, bool force) {
  if (!force) {
    if (std::optional<std::vector<RegistryEntry>> reg = read_registry()) {
      if (!refresh_changed(*reg)) return *reg;
      write_json_file(detail::registry_file(), registry_json(*reg));
      if (!reg->empty()) return *reg;
    }
  }
  std::vector<RegistryEntry> reg = scan_fonts(progress);
  // Written even when empty; an empty registry does not count, so the next call scans.
  write_json_file(detail::registry_file(), registry_json(reg));
  return reg;
}

nlohmann::json font_status() {
  const std::optional<std::vector<RegistryEntry>> reg = read_registry();
  size_t chars = 0;
  std::error_code ec;
  for (fs::directory_iterator it(detail::fingerprint_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".npy") ++chars;
  }
  return {{"ready", reg.has_value()},
          {"font_count", reg ? reg->size() : 0},
          {"indexed_chars", chars},
          {"index_dir", platform::path_to_utf8(detail::index_dir())}};
}

std::optional<FaceEntry> find_font_by_name(std::string_view name) {
  const std::string query = trim(name);
  if (query.empty()) return std::nullopt;
  std::vector<FaceEntry> faces;
  try {
    faces = list_fonts();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string q = to_lower_ascii(query);
  const std::string alias = cjk_alias(query);
  std::vector<const FaceEntry*> exact, partial;
  for (const FaceEntry& f : faces) {
    const std::string fam = to_lower_ascii(f.family);
    if (fam == q || (!alias.empty() && f.family == alias)) {
      exact.push_back(&f);
    } else if (fam.find(q) != std::string::npos ||
               (!alias.empty() && fam.find(to_lower_ascii(alias)) != std::string::npos)) {
      partial.push_back(&f);
    }
  }
  std::vector<const FaceEntry*>& pick = exact.empty() ? partial : exact;
  if (pick.empty()) return std::nullopt;
  std::stable_sort(pick.begin(), pick.end(), [](const FaceEntry* a, const FaceEntry* b) {
    return weight_rank(a->style) < weight_rank(b->style);
  });
  return *pick.front();
}

}  // namespace app::font_match
