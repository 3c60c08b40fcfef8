// INI parsing and loading: never crashes, and a parsed document written back parses
// to the same document. The file half runs load_ini on the bytes (quarantine and all).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/common/ini.h"

namespace {

std::filesystem::path scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ini-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto doc = app::parse_ini(text)) {
    const std::string written = doc->to_text();
    auto again = app::parse_ini(written);
    if (!again || again->to_text() != written) std::abort();
  }

  const auto path = scratch_dir() / "config.ini";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  int reports = 0;
  app::IniDocument loaded = app::load_ini(path, [&](const std::string&) { ++reports; });
  // A clean load reports nothing; a damaged file is moved aside and reported once.
  if (reports > 1 || (reports == 1) != !std::filesystem::exists(path)) std::abort();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(scratch_dir(), ec))
    std::filesystem::remove(e.path(), ec);
  (void)loaded;
  return 0;
}
