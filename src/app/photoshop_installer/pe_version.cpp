#include "app/photoshop_installer/detail/pe_version.h"

#include <cstdio>
#include <fstream>
#include <regex>

#include "app/common/text.h"
#include "app/photoshop_installer/detail/utf16.h"

namespace app::photoshop_installer::detail {
namespace {

constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr uint32_t kRtVersion = 16;
constexpr size_t kMaxResourceSection = 64u << 20;

uint32_t le(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// One block of a version resource: wLength, wValueLength, wType, a NUL-terminated
// UTF-16 key, padding to 4 bytes, the value, padding, the child blocks.
struct Block {
  std::string key;
  std::string_view value;  // raw bytes of the value
  std::string_view children;
};

size_t align4(size_t v) { return (v + 3) & ~size_t{3}; }

std::optional<Block> read_block(std::string_view data, size_t& at) {
  at = align4(at);
  if (at + 6 > data.size()) return std::nullopt;
  const size_t length = le(data, at, 2), value_length = le(data, at + 2, 2),
               type = le(data, at + 4, 2);
  if (length < 6 || at + length > data.size()) return std::nullopt;
  std::string_view block = data.substr(at, length);
  at += length;
  size_t p = 6, key_end = 6;
  while (key_end + 1 < block.size() && (block[key_end] != 0 || block[key_end + 1] != 0))
    key_end += 2;
  if (key_end + 1 >= block.size()) return std::nullopt;
  Block out;
  out.key = utf16_to_utf8(block.substr(p, key_end - p), false);
  p = align4(key_end + 2);
  // Text values count UTF-16 units; binary values count bytes.
  const size_t value_bytes = type == 1 ? value_length * 2 : value_length;
  if (p > block.size() || value_bytes > block.size() - p) return std::nullopt;
  out.value = block.substr(p, value_bytes);
  p = align4(p + value_bytes);
  out.children = p < block.size() ? block.substr(p) : std::string_view();
  return out;
}

std::vector<Block> children_of(std::string_view children) {
  std::vector<Block> out;
  for (size_t at = 0; at < children.size();) {
    auto b = read_block(children, at);
    if (!b) break;
    out.push_back(std::move(*b));
  }
  return out;
}

std::string text_value(std::string_view value) {
  std::string s = utf16_to_utf8(value, false);
  if (size_t nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

// ---- PE image

bool read_at(std::ifstream& f, uint64_t offset, size_t n, std::string& out) {
  out.assign(n, '\0');
  f.clear();
  f.seekg(static_cast<std::streamoff>(offset));
  return f.read(out.data(), static_cast<std::streamsize>(n)) &&
         f.gcount() == static_cast<std::streamsize>(n);
}

// The first entry of a resource directory whose id is `id` (any id when 0): its offset
// field, or nothing.
std::optional<uint32_t> directory_entry(std::string_view rsrc, uint32_t dir, uint32_t id) {
  if (dir + 16 > rsrc.size()) return std::nullopt;
  const uint32_t named = le(rsrc, dir + 12, 2), ids = le(rsrc, dir + 14, 2);
  for (uint32_t i = 0; i < named + ids; ++i) {
    const size_t e = dir + 16 + size_t{i} * 8;
    if (e + 8 > rsrc.size()) return std::nullopt;
    const uint32_t name = le(rsrc, e, 4), offset = le(rsrc, e + 4, 4);
    if (id == 0 || (!(name & 0x80000000u) && name == id)) return offset;
  }
  return std::nullopt;
}

}  // namespace

std::optional<VersionResource> parse_version_info(std::string_view data) {
  size_t at = 0;
  auto root = read_block(data, at);
  if (!root || root->key != "VS_VERSION_INFO") return std::nullopt;
  VersionResource out;
  if (root->value.size() >= 52 && le(root->value, 0, 4) == kFixedSignature) {
    out.has_fixed = true;
    const uint32_t ms = le(root->value, 16, 4), ls = le(root->value, 20, 4);
    out.product_version[0] = ms >> 16;
    out.product_version[1] = ms & 0xFFFF;
    out.product_version[2] = ls >> 16;
    out.product_version[3] = ls & 0xFFFF;
  }
  for (const Block& child : children_of(root->children)) {
    if (child.key == "StringFileInfo") {
      for (const Block& table : children_of(child.children)) {
        auto& strings = out.strings[to_lower_ascii(table.key)];
        for (const Block& s : children_of(table.children)) strings[s.key] = text_value(s.value);
      }
    } else if (child.key == "VarFileInfo") {
      for (const Block& var : children_of(child.children)) {
        if (var.key != "Translation") continue;
        for (size_t i = 0; i + 4 <= var.value.size(); i += 4)
          out.translations.emplace_back(le(var.value, i, 2), le(var.value, i + 2, 2));
      }
    }
  }
  return out;
}

std::optional<VersionResource> read_version_resource(const std::filesystem::path& exe) {
  std::ifstream f(exe, std::ios::binary);
  std::string b;
  if (!f || !read_at(f, 0, 64, b) || b.compare(0, 2, "MZ") != 0) return std::nullopt;
  const uint32_t pe = le(b, 0x3C, 4);
  std::string coff;
  if (!read_at(f, pe, 24, coff) || coff.compare(0, 4, std::string("PE\0\0", 4)) != 0)
    return std::nullopt;
  const uint32_t sections = le(coff, 6, 2), optional_size = le(coff, 20, 2);
  std::string opt;
  if (optional_size < 2 || !read_at(f, pe + 24, optional_size, opt)) return std::nullopt;
  const uint32_t magic = le(opt, 0, 2);
  const size_t count_at = magic == 0x20b ? 108 : magic == 0x10b ? 92 : 0;
  if (count_at == 0 || count_at + 4 > opt.size() || le(opt, count_at, 4) < 3) return std::nullopt;
  const size_t dir_at = count_at + 4 + 2 * 8;  // data directory 2: resources
  if (dir_at + 8 > opt.size()) return std::nullopt;
  const uint32_t rsrc_rva = le(opt, dir_at, 4);
  if (rsrc_rva == 0) return std::nullopt;

  std::string table;
  if (!read_at(f, pe + 24 + optional_size, size_t{sections} * 40, table)) return std::nullopt;
  for (uint32_t i = 0; i < sections; ++i) {
    const size_t s = size_t{i} * 40;
    const uint32_t va = le(table, s + 12, 4), raw_size = le(table, s + 16, 4),
                   raw_at = le(table, s + 20, 4);
    const uint32_t virt_size = std::max(le(table, s + 8, 4), raw_size);
    if (rsrc_rva < va || rsrc_rva >= va + virt_size) continue;
    const uint32_t start = rsrc_rva - va;
    if (start >= raw_size || raw_size - start > kMaxResourceSection) return std::nullopt;
    std::string rsrc;
    if (!read_at(f, uint64_t{raw_at} + start, raw_size - start, rsrc)) return std::nullopt;
    // type RT_VERSION -> first name -> first language -> data entry
    auto type = directory_entry(rsrc, 0, kRtVersion);
    if (!type || !(*type & 0x80000000u)) return std::nullopt;
    auto name = directory_entry(rsrc, *type & 0x7FFFFFFFu, 0);
    if (!name || !(*name & 0x80000000u)) return std::nullopt;
    auto lang = directory_entry(rsrc, *name & 0x7FFFFFFFu, 0);
    if (!lang || (*lang & 0x80000000u) || *lang + 8 > rsrc.size()) return std::nullopt;
    const uint32_t data_rva = le(rsrc, *lang, 4), data_size = le(rsrc, *lang + 4, 4);
    if (data_rva < rsrc_rva || data_rva - rsrc_rva > rsrc.size() ||
        data_size > rsrc.size() - (data_rva - rsrc_rva))
      return std::nullopt;
    return parse_version_info(std::string_view(rsrc).substr(data_rva - rsrc_rva, data_size));
  }
  return std::nullopt;
}

std::string version_from_resource(const VersionResource& r) {
  if (r.has_fixed && r.product_version[0] != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", r.product_version[0], r.product_version[1],
                  r.product_version[2], r.product_version[3]);
    return buf;
  }
  static const std::regex run(R"(\d+(?:\.\d+){1,3})");
  for (const auto& [language, code_page] : r.translations) {
    char key[16];
    std::snprintf(key, sizeof key, "%04x%04x", language, code_page);
    auto table = r.strings.find(key);
    if (table == r.strings.end()) continue;
    for (const char* name : {"ProductVersion", "FileVersion"}) {
      auto s = table->second.find(name);
      std::smatch m;
      if (s != table->second.end() && std::regex_search(s->second, m, run)) return m.str();
    }
  }
  return {};
}

}  // namespace app::photoshop_installer::detail
