#include "app/font_match/detail/index_files.h"

#include <bit>
#include <cstring>
#include <string>

#include "app/common/fs.h"

namespace app::font_match::detail {
namespace fs = std::filesystem;

namespace {

constexpr char kMagic[4] = {'Z', 'F', 'P', 'X'};
constexpr uint32_t kFormat = 1;
constexpr size_t kHeader = 16;
constexpr size_t kCols = size_t(GRID) * GRID;

// The files are little-endian; every platform we build for is too, so values are copied
// as they are.
static_assert(std::endian::native == std::endian::little);

uint32_t u32_at(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

}  // namespace

fs::path index_dir() { return index_root() / INDEX_VERSION; }
fs::path registry_file() { return index_dir() / "fonts.json"; }
fs::path fingerprint_dir() { return index_dir() / "fp"; }

uint64_t row_key(const RegistryEntry& e) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(e.path.data(), e.path.size() + 1);  // the terminator separates the fields
  mix(&e.mtime, sizeof e.mtime);
  mix(&e.size, sizeof e.size);
  return h;
}

std::optional<StoredMatrix> read_matrix_file(const fs::path& p) {
  std::string bytes;
  try {
    bytes = read_file_bytes(p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), kMagic, 4) != 0 ||
      u32_at(bytes, 4) != kFormat || u32_at(bytes, 12) != kCols) {
    return std::nullopt;
  }
  const size_t rows = u32_at(bytes, 8);
  if (bytes.size() != kHeader + rows * 8 + rows * kCols * 4) return std::nullopt;
  StoredMatrix m;
  m.keys.resize(rows);
  m.data.resize(rows * kCols);
  std::memcpy(m.keys.data(), bytes.data() + kHeader, rows * 8);
  std::memcpy(m.data.data(), bytes.data() + kHeader + rows * 8, rows * kCols * 4);
  return m;
}

void write_matrix_file(const fs::path& p, const StoredMatrix& m) {
  const uint32_t head[3] = {kFormat, uint32_t(m.keys.size()), uint32_t(kCols)};
  std::string bytes(kMagic, 4);
  bytes.append(reinterpret_cast<const char*>(head), sizeof head);
  bytes.append(reinterpret_cast<const char*>(m.keys.data()), m.keys.size() * 8);
  bytes.append(reinterpret_cast<const char*>(m.data.data()), m.data.size() * 4);
  try {
    atomic_write_text(p, bytes);
  } catch (const std::exception&) {
  }
}

}  // namespace app::font_match::detail
