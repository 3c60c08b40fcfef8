// The installer's readers of files found on the user's disk: property lists (XML and
// binary), version-resource blocks and whole PE images. Never crash, never read past
// the input; a plist that parses into an object also survives the UTF-16 round trip of
// its keys.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/photoshop_installer/detail/pe_version.h"
#include "app/photoshop_installer/detail/plist.h"
#include "app/photoshop_installer/detail/utf16.h"

namespace {

namespace detail = app::photoshop_installer::detail;

std::filesystem::path scratch_file() {
  static const std::filesystem::path file = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "installer-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl) / "Photoshop.exe";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto plist = detail::parse_plist(bytes); plist && plist->is_object()) {
    for (const auto& [key, value] : plist->items()) {
      const std::string back = detail::utf16_to_utf8(detail::utf8_to_utf16le(key), false);
      if (back.size() > key.size() * 3 + 3) std::abort();
      (void)value;
    }
  }
  if (auto info = detail::parse_version_info(bytes)) detail::version_from_resource(*info);
  {
    std::ofstream f(scratch_file(), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  if (auto info = detail::read_version_resource(scratch_file()))
    detail::version_from_resource(*info);
  return 0;
}
