// The spreadsheet reader on arbitrary bytes: any input ends in a result or an
// ExcelReadError, within the part and cell caps.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/xlsx_reader/xlsx_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/fuzz-xlsx-" + std::to_string(getpid()) + ".xlsx";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  app::xlsx::ReadLimits limits;
  limits.max_part_bytes = 1 << 20;
  limits.max_sheet_bytes = 1 << 20;
  limits.max_cells = 100000;
  try {
    app::xlsx::read_workbook(path, limits);
  } catch (const app::AppError&) {
  }
  return 0;
}
