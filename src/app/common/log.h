// Logging: one event per line on standard output in the tag form
// "[tag] [SEVERITY] event key=value ..."; traces go to standard error.
// Thread-safe; each line is written whole. Never pass a secret here.
#pragma once

#include <string_view>

namespace app {

// Writes `line` and a line feed to standard output and flushes. Line breaks inside
// `line` are written as \n and \r, so one call is always one line.
void log_line(std::string_view line);

// Writes `text` and a line feed to standard error and flushes.
void log_error(std::string_view text);

// Switches stdout and stderr to line buffering (left unchanged if that fails).
void use_line_buffering();

}  // namespace app
