// INI documents as the settings file keeps them: "[section]" headers and one
// "key = value" line per entry (":" also separates), keys case-insensitive and
// kept in lower case, values verbatim (no interpolation of "%"). Sections and keys
// keep their order, so a document read and written back changes only what was set.
// load_ini() never fails: a missing or damaged file gives an empty document.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/common/clock.h"

namespace app {

class IniDocument {
 public:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;  // key in lower case
  };

  bool empty() const { return sections_.empty(); }
  bool has_section(std::string_view name) const;
  // Value of `key` (case-insensitive) in `section`, or nullopt.
  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  // Adds the section at the end if missing.
  void add_section(std::string_view name);
  // Sets `key` (stored in lower case), adding the section and the key as needed.
  void set(std::string_view section, std::string_view key, std::string_view value);
  const std::vector<Section>& sections() const { return sections_; }

  // The document as file text: UTF-8, "\n" line ends, a blank line after each
  // section; a value with line breaks is written as indented continuation lines
  // (an empty one as a blank line), "\r" and zero bytes are left out, so every value
  // parses back.
  std::string to_text() const;

 private:
  Section* find(std::string_view name);
  std::vector<Section> sections_;
};

// Why a text is not an INI document: a short kind ("encoding", "syntax") and a
// human-readable text naming the line.
struct IniParseError {
  std::string kind;
  std::string message;
};

// Parses INI text (a leading UTF-8 byte-order mark is dropped). Blank lines and lines
// starting with "#" or ";" are skipped; a line indented deeper than an entry's line
// continues its value, and blank lines before such a line belong to the value. Fails on
// text that is not UTF-8, an entry before any section header, or a line that is neither
// a header nor an entry. A repeated key or section merges into the first, later values
// winning.
std::optional<IniDocument> parse_ini(std::string_view text, IniParseError* error = nullptr);

// A settings file is a few KB; a larger one is treated as damaged, unread.
inline constexpr size_t INI_MAX_BYTES = 1u << 20;

// Reads an INI file and never fails (nor blocks: the open does not wait). Missing file:
// empty document, no report. Any other read error: a report, empty document, file left
// alone. Not a regular file (a FIFO, a device, a socket), larger than INI_MAX_BYTES,
// empty content or a zero byte (an interrupted write), or text that does not parse: the
// file is quarantined (quarantine_corrupt), a report names the backup or says that the
// move failed, empty document. `on_repaired` (may be empty) receives each report; `clock`
// dates the backup.
IniDocument load_ini(const std::filesystem::path& path,
                     const std::function<void(const std::string&)>& on_repaired = {},
                     const Clock& clock = real_clock());

}  // namespace app
