// INI parsing and loading: never crashes, a parsed document written back parses
// to the same document, and any stored value is written so that it parses again.
// The file half runs load_ini on the bytes (quarantine and all).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/common/ini.h"
#include "app/common/text.h"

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
  // Written text leaves zero bytes out (load_ini never parses text that has one), so
  // the round trip is exact only without them.
  auto doc = app::parse_ini(text);
  if (doc && text.find('\0') == std::string::npos) {
    const std::string written = doc->to_text();
    auto again = app::parse_ini(written);
    if (!again || again->to_text() != written) std::abort();
  }

  // Any UTF-8 value stored is written so that the file parses again and the entry
  // after it survives.
  if (app::is_valid_utf8(text)) {
    app::IniDocument doc;
    doc.set("settings", "value", text);
    doc.set("settings", "after", "kept");
    auto back = app::parse_ini(doc.to_text());
    if (!back || back->get("settings", "after") != "kept") std::abort();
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
