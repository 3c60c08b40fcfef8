#include "app/common/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "app/platform/console.h"

namespace app {
namespace {
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

void write_line(std::FILE* f, std::string_view text) {
  std::lock_guard lock(out_mutex());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}
}  // namespace

void log_line(std::string_view line) {
  // Texts from peers (command types, plug-in errors) end up in log lines; a line break
  // inside one would forge a second event for the reading front end.
  if (line.find_first_of("\r\n") == std::string_view::npos) return write_line(stdout, line);
  std::string one;
  one.reserve(line.size() + 8);
  for (char c : line) {
    if (c == '\n')
      one += "\\n";
    else if (c == '\r')
      one += "\\r";
    else
      one += c;
  }
  write_line(stdout, one);
}
void log_error(std::string_view text) { write_line(stderr, text); }

void use_line_buffering() {
  platform::use_utf8_standard_streams();
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

}  // namespace app
