// Where the font index keeps its files, the fingerprint matrix file format, and a glyph
// renderer that keeps its face open. Internal to font_match.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/font_match/font_match.h"

namespace app::font_match::detail {

// A face opened once and drawn at several pixel sizes (size calibration, the fine pass
// and the CJK test draw one face many times). Failure to open gives no glyphs at all.
class GlyphRenderer {
 public:
  GlyphRenderer(const std::string& path, int index = 0);
  ~GlyphRenderer();
  // render_glyph_alpha with this face.
  std::optional<text_toolkit::CoverageMap> glyph(char32_t ch, int px);

 private:
  struct Face;
  std::unique_ptr<Face> face_;
};

// calibrate_size with an open face of `font_path` (the size cache is the same).
double calibrate_size(GlyphRenderer& font, const std::string& font_path, char32_t ch,
                      double target);

std::filesystem::path index_dir();        // font-index/v2
std::filesystem::path registry_file();    // font-index/v2/fonts.json
std::filesystem::path fingerprint_dir();  // font-index/v2/fp

// Identifies the state of a font file a fingerprint row was drawn from: FNV-1a of its
// path, mtime and size. A row is reused only while its font's key is unchanged.
uint64_t row_key(const RegistryEntry& e);

// A stored matrix: one key per row, then the rows.
struct StoredMatrix {
  std::vector<uint64_t> keys;
  std::vector<float> data;  // keys.size() * GRID * GRID
};

// Layout: "ZFPX", format version, rows, columns (uint32), the row keys (uint64), then
// the rows as float32, all little-endian. None for a missing, short or foreign file.
std::optional<StoredMatrix> read_matrix_file(const std::filesystem::path& p);
// Atomic; failures are ignored (the matrix is drawn again next time).
void write_matrix_file(const std::filesystem::path& p, const StoredMatrix& m);

}  // namespace app::font_match::detail
