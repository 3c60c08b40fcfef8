// Test support: spreadsheets written by other tools (libxlsxwriter through
// xlsx_fixture_writer, LibreOffice headless), never by the reader under test, and a
// fixture folder built once per build tree and shared by every test process.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Writes one sheet of string cells with libxlsxwriter (an empty text leaves its cell
// out). Throws std::runtime_error when the writer fails.
void write_xlsx_rows(const std::string& xlsx_path,
                     const std::vector<std::vector<std::string>>& rows);

// Path of the libxlsxwriter fixture writer (see xlsx_fixture_writer.c).
std::string xlsx_writer_path();

// Converts every input (CSV, .fods, ...) to .xlsx in `out_dir` in one headless
// LibreOffice run with a private profile. Throws std::runtime_error on failure.
void libreoffice_convert(const std::vector<std::string>& inputs, const std::string& out_dir);

// A folder under the build tree named `name`: the first process to ask runs `build`
// into it (others wait on a file lock) and later ones find it complete. Change `name`
// when what `build` writes changes.
std::string cached_fixture_dir(const std::string& name,
                               const std::function<void(const std::string& dir)>& build);

}  // namespace testsupport
