#include "app/common/log.h"

#include <cstdio>
#include <mutex>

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

void log_line(std::string_view line) { write_line(stdout, line); }
void log_error(std::string_view text) { write_line(stderr, text); }

void use_line_buffering() {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

}  // namespace app
