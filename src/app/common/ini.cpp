#include "app/common/ini.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/common/app_data.h"
#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"

namespace app {

bool IniDocument::has_section(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.name == name) return true;
  return false;
}

IniDocument::Section* IniDocument::find(std::string_view name) {
  for (auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<std::string> IniDocument::get(std::string_view section, std::string_view key) const {
  const std::string k = to_lower_ascii(key);
  for (const auto& s : sections_) {
    if (s.name != section) continue;
    for (const auto& [ek, ev] : s.entries)
      if (ek == k) return ev;
  }
  return std::nullopt;
}

void IniDocument::add_section(std::string_view name) {
  if (!find(name)) sections_.push_back({std::string(name), {}});
}

void IniDocument::set(std::string_view section, std::string_view key, std::string_view value) {
  add_section(section);
  Section* s = find(section);
  const std::string k = to_lower_ascii(key);
  for (auto& [ek, ev] : s->entries) {
    if (ek == k) {
      ev = value;
      return;
    }
  }
  s->entries.emplace_back(k, std::string(value));
}

std::string IniDocument::to_text() const {
  std::string out;
  for (const auto& s : sections_) {
    out += "[" + s.name + "]\n";
    for (const auto& [k, v] : s.entries) {
      out += k + " = ";
      // A zero byte would make the file look like a torn write to load_ini().
      for (char c : v) {
        if (c == '\n')
          out += "\n\t";
        else if (c != '\r' && c != '\0')
          out += c;
      }
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

namespace {

bool fail(IniParseError* error, std::string kind, std::string message) {
  if (error) *error = {std::move(kind), std::move(message)};
  return false;
}

bool parse_lines(std::string_view text, IniDocument& doc, IniParseError* error) {
  std::string section;
  bool in_section = false;
  std::string key;         // entry that a line indented deeper than it continues
  size_t key_indent = 0;   // indentation of that entry's line
  size_t blank_lines = 0;  // blank lines since that entry's last line
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string stripped = trim(line);
    // Blank lines inside a value belong to it when an indented line follows (a value
    // written with an empty line reads back whole); trailing ones are dropped.
    if (stripped.empty()) {
      if (!key.empty()) ++blank_lines;
      continue;
    }
    if (stripped[0] == '#' || stripped[0] == ';') continue;
    // Indented keys are keys: only a line indented deeper than its entry continues it.
    const size_t indent = line.find_first_not_of(" \t\v\f\r");
    if (!key.empty() && indent > key_indent) {
      std::string value = doc.get(section, key).value_or("");
      doc.set(section, key, value + std::string(blank_lines + 1, '\n') + stripped);
      blank_lines = 0;
      continue;
    }
    blank_lines = 0;
    if (stripped[0] == '[') {
      size_t close = stripped.rfind(']');
      if (close == std::string::npos || close == 1)
        return fail(error, "syntax", "第 " + std::to_string(line_no) + " 行的节名不完整");
      section = stripped.substr(1, close - 1);
      in_section = true;
      doc.add_section(section);
      key.clear();
      continue;
    }
    size_t sep = stripped.find_first_of("=:");
    if (sep == std::string::npos || sep == 0)
      return fail(error, "syntax",
                  "第 " + std::to_string(line_no) + " 行既不是 [节名] 也不是 key = value");
    if (!in_section)
      return fail(error, "syntax", "第 " + std::to_string(line_no) + " 行出现在任何 [节名] 之前");
    key = to_lower_ascii(trim(stripped.substr(0, sep)));
    key_indent = indent;
    doc.set(section, key, trim(stripped.substr(sep + 1)));
  }
  return true;
}

}  // namespace

std::optional<IniDocument> parse_ini(std::string_view text, IniParseError* error) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!is_valid_utf8(text)) {
    fail(error, "encoding", "不是有效的 UTF-8 文本");
    return std::nullopt;
  }
  IniDocument doc;
  if (!parse_lines(text, doc, error)) return std::nullopt;
  return doc;
}

namespace {

// What reading the settings file found.
struct IniRead {
  enum Kind { kText, kMissing, kUnreadable, kNotRegular, kTooLarge } kind = kText;
  std::string bytes;   // kText
  std::string detail;  // kUnreadable: the error; kNotRegular: the kind of file
  uint64_t size = 0;   // kTooLarge: the size found
};

// Opens without blocking (a FIFO would otherwise wait for a writer for ever) and reads at
// most INI_MAX_BYTES + 1 bytes of a regular file.
IniRead read_ini_file(const std::filesystem::path& path) {
  IniRead r;
  platform::RegularFile opened = platform::open_regular_file(path);
  switch (opened.outcome) {
    case platform::OpenOutcome::kMissing:
      r.kind = opened.error == std::errc::no_such_file_or_directory ? IniRead::kMissing
                                                                    : IniRead::kUnreadable;
      r.detail = opened.error.message();
      return r;
    case platform::OpenOutcome::kDirectory:
      // A folder may hold someone's files: reported and left where it is.
      r.kind = IniRead::kUnreadable;
      r.detail = std::generic_category().message(EISDIR);
      return r;
    case platform::OpenOutcome::kNotRegular:
      r.kind = IniRead::kNotRegular;
      r.detail = opened.kind;
      return r;
    case platform::OpenOutcome::kOpened:
      break;
  }
  char buf[65536];
  for (;;) {
    const int64_t n = platform::read_some(opened.file, buf, sizeof buf);
    if (n < 0) {
      r.kind = IniRead::kUnreadable;
      r.detail = std::generic_category().message(errno);
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<size_t>(n));
    if (r.bytes.size() > INI_MAX_BYTES) {
      r.kind = IniRead::kTooLarge;
      r.size = std::max<uint64_t>(opened.size, r.bytes.size());
      r.bytes.clear();
      break;
    }
  }
  return r;
}

// Moves the file aside and says where it went, or that it could not be moved.
std::string quarantine_note(const std::filesystem::path& path, const Clock& clock) {
  const std::filesystem::path backup = quarantine_corrupt(path, clock);
  const int err = errno;
  if (backup != path)
    return "已备份为 " + platform::path_to_utf8(backup.filename()) + " 并使用默认配置";
  return "备份失败（" + std::generic_category().message(err) + "），文件留在原处，使用默认配置";
}

}  // namespace

IniDocument load_ini(const std::filesystem::path& path,
                     const std::function<void(const std::string&)>& on_repaired,
                     const Clock& clock) {
  auto report = [&](const std::string& message) {
    if (on_repaired) on_repaired(message);
  };
  const std::string name = platform::path_to_utf8(path.filename());
  IniRead read = read_ini_file(path);
  switch (read.kind) {
    case IniRead::kMissing:  // every first start
      return {};
    case IniRead::kUnreadable:
      report(name + " 无法读取：" + read.detail);
      return {};
    case IniRead::kNotRegular:
      report(name + " 不是普通文件（" + read.detail + "），" + quarantine_note(path, clock));
      return {};
    case IniRead::kTooLarge:
      report(name + " 过大（" + std::to_string(read.size) + " 字节，设置文件上限为 " +
             std::to_string(INI_MAX_BYTES / 1024) + " KiB），" + quarantine_note(path, clock));
      return {};
    case IniRead::kText:
      break;
  }
  const std::string& bytes = read.bytes;
  if (bytes.empty() || bytes.find('\0') != std::string::npos) {
    report(name + " 内容损坏（空文件或含 NUL 字节，通常是上次写入被强行打断），" +
           quarantine_note(path, clock));
    return {};
  }
  IniParseError error;
  if (auto doc = parse_ini(bytes, &error)) return std::move(*doc);
  report(name + " 解析失败（" + error.kind + ": " + error.message + "），" +
         quarantine_note(path, clock));
  return {};
}

}  // namespace app
