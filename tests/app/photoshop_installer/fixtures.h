// Fixture installations for the installer tests: Photoshop bundles with Info.plist
// files written by Python's plistlib (an independent encoder of both forms), Windows
// executables with a version resource built here, and file helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/fs.h"
#include "support/process.h"

namespace installertest {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read(const fs::path& p) { return app::read_file_bytes(p); }

// Info.plist of `values` in the binary or XML form.
inline void write_plist(const fs::path& p, const nlohmann::json& values, bool binary) {
  fs::create_directories(p.parent_path());
  testsupport::ChildProcess py(
      {"/usr/bin/python3", "-c",
       "import json, plistlib, sys\n"
       "fmt = plistlib.FMT_BINARY if sys.argv[3] == '1' else plistlib.FMT_XML\n"
       "plistlib.dump(json.loads(sys.argv[1]), open(sys.argv[2], 'wb'), fmt=fmt)\n",
       values.dump(), p.string(), binary ? "1" : "0"},
      {}, false);
  if (py.wait_exit() != 0) throw std::runtime_error("plistlib: " + py.stderr_text());
}

// A bundle `root/name` with an Info.plist.
inline fs::path make_bundle(const fs::path& root, const std::string& name, const std::string& id,
                            const std::string& version, bool binary) {
  const fs::path bundle = root / name;
  nlohmann::json info = {{"CFBundleIdentifier", id}, {"CFBundleName", "Adobe Photoshop"}};
  if (!version.empty()) info["CFBundleShortVersionString"] = version;
  write_plist(bundle / "Contents" / "Info.plist", info, binary);
  return bundle;
}

// ---- Windows executables

inline std::string u16(uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
inline std::string u32(uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); }
inline std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += u16(static_cast<uint8_t>(c));
  return out;
}
inline void pad4(std::string& s) {
  while (s.size() % 4) s += '\0';
}

// One version-resource block.
inline std::string block(const std::string& key, const std::string& value, bool text,
                         const std::vector<std::string>& children) {
  std::string b = u16(0) + u16(static_cast<uint32_t>(text ? value.size() / 2 : value.size())) +
                  u16(text ? 1 : 0) + utf16(key) + u16(0);
  pad4(b);
  b += value;
  for (const std::string& c : children) {
    pad4(b);
    b += c;
  }
  b[0] = static_cast<char>(b.size() & 0xFF);
  b[1] = static_cast<char>(b.size() >> 8);
  return b;
}

struct VersionFixture {
  uint16_t fixed[4] = {0, 0, 0, 0};
  bool with_fixed = true;
  std::vector<std::pair<std::string, std::string>> strings;  // of table 040904b0
};

inline std::string version_info(const VersionFixture& v) {
  std::string fixed;
  if (v.with_fixed) {
    fixed = u32(0xFEEF04BD) + u32(0x10000) + u32(0) + u32(0) +
            u32(uint32_t{v.fixed[0]} << 16 | v.fixed[1]) +
            u32(uint32_t{v.fixed[2]} << 16 | v.fixed[3]);
    for (int i = 0; i < 7; ++i) fixed += u32(0);
  }
  std::vector<std::string> strings;
  for (const auto& [name, value] : v.strings)
    strings.push_back(block(name, utf16(value) + u16(0), true, {}));
  return block(
      "VS_VERSION_INFO", fixed, false,
      {block("StringFileInfo", "", true, {block("040904b0", "", true, strings)}),
       block("VarFileInfo", "", true, {block("Translation", u16(0x409) + u16(0x4b0), false, {})})});
}

// A PE32+ image whose only section holds a resource tree with one RT_VERSION entry.
inline std::string pe_with_version(const VersionFixture& v) {
  const uint32_t va = 0x1000;
  std::string info = version_info(v);
  std::string rsrc;
  auto dir = [&](uint32_t id, uint32_t offset) {
    rsrc += u32(0) + u32(0) + u16(0) + u16(0) + u16(0) + u16(1) + u32(id) + u32(offset);
  };
  dir(16, 0x80000000u | 0x18);
  dir(1, 0x80000000u | 0x30);
  dir(0x409, 0x48);
  rsrc += u32(va + 0x58) + u32(static_cast<uint32_t>(info.size())) + u32(0) + u32(0);
  rsrc.resize(0x58, '\0');
  rsrc += info;

  std::string pe(0x40, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3C] = 0x40;
  pe += std::string("PE\0\0", 4) + u16(0x8664) + u16(1) + u32(0) + u32(0) + u32(0) + u16(240) +
        u16(0x22);
  std::string opt(240, '\0');
  opt[0] = 0x0b;
  opt[1] = 0x02;
  opt.replace(108, 4, u32(16));
  opt.replace(112 + 16, 8, u32(va) + u32(static_cast<uint32_t>(rsrc.size())));
  pe += opt;
  std::string section = std::string(".rsrc\0\0\0", 8) + u32(static_cast<uint32_t>(rsrc.size())) +
                        u32(va) + u32(static_cast<uint32_t>(rsrc.size())) + u32(0x200);
  section.resize(40, '\0');
  pe += section;
  pe.resize(0x200, '\0');
  return pe + rsrc;
}

}  // namespace installertest
