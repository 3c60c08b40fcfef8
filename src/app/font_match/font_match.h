// Font catalogue and matching: which fonts are installed (every face of collection
// files, with family, style, weight and whether it draws CJK), which installed font a
// piece of text in an image was set in, and at what size.
//
// Matching compares single glyphs: a coarse pass over size-independent fingerprints
// (each glyph drawn once per font at RENDER_PX and reduced to a GRID x GRID grid, cached
// on disk per character), then a fine pass that draws the best REFINE_TOP fonts at the
// calibrated real size and compares shapes pixel by pixel. State lives under
// "font-index/" in the application-data directory; damaged files are rebuilt, failed
// writes are ignored, and no font error reaches the caller: failure is an empty result.
// In memory the area keeps only the calibrated sizes (SizeCalibrations in matching.cpp),
// for the life of the process.
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/text_toolkit/types.h"

namespace app::font_match {

inline constexpr int GRID = 16;
inline constexpr int RENDER_PX = 64;
inline constexpr int REFINE_TOP = 60;
inline constexpr const char* INDEX_VERSION = "v2";
inline constexpr const char* LIST_VERSION = "v4";

// One line of text for the user, or empty for none.
using Progress = std::function<void(const std::string&)>;

// One face of an installed font file (the font picker's entry).
struct FaceEntry {
  std::string path;
  int index = 0;       // face number inside the file
  std::string family;  // reported family, else the file stem
  std::string style;   // reported style, else "Regular"
  std::string alias;   // Chinese display name, or ""
  std::string stem;    // file name without extension
  int weight = 400;    // weight_rank(style)
  bool cjk = false;    // the face draws CJK glyphs
  bool operator==(const FaceEntry&) const = default;
};
nlohmann::json to_json(const FaceEntry& f);

// One CJK-capable font file; the registry's order fixes the rows of every fingerprint
// matrix.
struct RegistryEntry {
  std::string path;
  std::string name;   // file stem
  int64_t mtime = 0;  // seconds
  int64_t size = 0;   // bytes
  bool operator==(const RegistryEntry&) const = default;
};

// One row of GRID * GRID floats per registry entry, in registry order; zeros where the
// font cannot draw the character.
struct FingerprintMatrix {
  int rows = 0;
  std::vector<float> data;
  const float* row(int i) const { return data.data() + size_t(i) * GRID * GRID; }
};

// A glyph cut from an image: its character and tight coverage map.
struct GlyphSample {
  char32_t ch = 0;
  text_toolkit::CoverageMap alpha;
};

struct MatchCandidate {
  std::string path;
  std::string name;   // registry name
  double mse = 0.0;   // lower is better
  double size = 0.0;  // calibrated font size in pixels
};

// Folders scanned for fonts: ZELVOR_FONT_DIRS when set (':'-separated, ';' on Windows),
// else the platform's folders. macOS and Windows folders are read flat; the Linux
// folders (which keep fonts in per-package subfolders) recursively.
std::vector<std::filesystem::path> font_dirs();
// The application-data directory's "font-index" folder.
std::filesystem::path index_root();

// Every face of every installed font, CJK faces first, then by family, weight, index;
// served from the face-list cache unless `force`, a listed file is gone, or its mtime
// or size changed. Fonts added later are seen only on a forced refresh.
std::vector<FaceEntry> list_fonts(bool force = false, const Progress& progress = {});

// The CJK-capable font files, from the registry file unless `force` or it is missing,
// damaged or empty. Entries whose file changed (mtime or size) are tested again, and
// entries whose file is gone are dropped.
std::vector<RegistryEntry> ensure_registry(const Progress& progress = {}, bool force = false);

// The registry and the fingerprint matrix of each non-blank character.
struct FontIndex {
  std::vector<RegistryEntry> registry;
  std::map<char32_t, FingerprintMatrix> matrices;
};
FontIndex ensure_index(std::u32string_view characters, const Progress& progress = {},
                       bool force = false);

// The cached matrix of a character; rows whose font file changed since they were
// drawn (or that are missing) are drawn again and the file rewritten.
FingerprintMatrix glyph_matrix(char32_t ch, const std::vector<RegistryEntry>& registry,
                               const Progress& progress = {});

// Mean squared fingerprint distance of each font over the samples that have a matrix
// and a fingerprint: (rows sorted by ascending score, score per row).
std::pair<std::vector<int>, std::vector<double>> coarse_scores(
    const std::vector<GlyphSample>& samples, const std::vector<RegistryEntry>& registry,
    const std::map<char32_t, FingerprintMatrix>& matrices);

// Up to max(1, top_k) candidates, best first; none for no samples.
std::vector<MatchCandidate> match_font(const std::vector<GlyphSample>& samples,
                                       const std::vector<RegistryEntry>& registry,
                                       const std::map<char32_t, FingerprintMatrix>& matrices,
                                       int top_k = 3, const Progress& progress = {});

// Whole-line fallback: the text rendered in every registry font against the line's
// coverage map. None for blank text or an empty map.
std::vector<MatchCandidate> match_font_string(std::string_view text,
                                              const text_toolkit::CoverageMap& line,
                                              const std::vector<RegistryEntry>& registry,
                                              int top_k = 3, const Progress& progress = {});

// The font size whose single-glyph ink height equals `target` pixels; the target itself
// when the font cannot draw the character. Cached per (font, character, rounded target)
// for the life of the process.
double calibrate_size(const std::string& font_path, char32_t ch, double target);

// The character drawn at `px` pixels, cropped to its ink (values above 0.06); none when
// the face cannot be opened or nothing is inked.
std::optional<text_toolkit::CoverageMap> render_glyph_alpha(const std::string& font_path,
                                                            char32_t ch, int px = RENDER_PX,
                                                            int index = 0);

// The size-independent fingerprint of a coverage map (GRID * GRID values); none for an
// empty or blank map.
std::optional<std::vector<float>> fingerprint(const text_toolkit::CoverageMap& alpha);

// {ready, font_count, indexed_chars, index_dir}.
nlohmann::json font_status();

// The lightest face whose family equals the name (ignoring case) or its Chinese alias,
// else contains either; none when nothing fits. A hint only: never a substitute.
std::optional<FaceEntry> find_font_by_name(std::string_view name);

// Start-up check: the name tables and the fingerprint arithmetic (no disk, no fonts).
// Throws std::runtime_error with a Chinese text naming what failed.
void self_check();

// Weight 100..900 from a style name (400 when no weight word is found).
int weight_rank(std::string_view style);
// Chinese display name of a family, or "".
std::string cjk_alias(std::string_view family);

}  // namespace app::font_match
