// The version resource of a Windows executable, read from the file itself (the PE
// resource tree, then the VS_VERSIONINFO block), so the same rules run on every platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::photoshop_installer::detail {

struct VersionResource {
  bool has_fixed = false;  // a VS_FIXEDFILEINFO with signature 0xFEEF04BD
  uint16_t product_version[4] = {0, 0, 0, 0};
  std::vector<std::pair<uint16_t, uint16_t>> translations;  // (language, code page)
  // String tables by their 8-hex-digit key in lower case ("040904b0"): name -> value.
  std::map<std::string, std::map<std::string, std::string>> strings;
};

// Parses a VS_VERSIONINFO block; nothing when it is not one.
std::optional<VersionResource> parse_version_info(std::string_view block);

// The version resource of the executable at `exe`; nothing when the file is no PE image
// or has none.
std::optional<VersionResource> read_version_resource(const std::filesystem::path& exe);

// The version text by the resource: the fixed product version "a.b.c.d" when a is not 0,
// else the first run of 2 to 4 dot-separated numbers in ProductVersion, then FileVersion,
// of each listed translation; empty when neither gives one.
std::string version_from_resource(const VersionResource& resource);

}  // namespace app::photoshop_installer::detail
