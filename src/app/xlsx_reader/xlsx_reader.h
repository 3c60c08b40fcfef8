// Reads the first worksheet of an XLSX workbook as text: the header row and the data
// rows under it, every value in its plain text form and formula cells by their last
// computed value. Our own reader on libzip and pugixml; hostile files are bounded (a
// size cap on every part, enforced while inflating; a cap on cells; no DTDs or
// entities are ever loaded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/error.h"

namespace app::xlsx {

// Data rows read at most; a further non-empty row sets "truncated".
inline constexpr int MAX_ROWS = 2000;

// Every failure to read a spreadsheet: invalid input (400) with the user's text.
class ExcelReadError : public AppError {
 public:
  explicit ExcelReadError(std::string text) : AppError(ErrorCode::kInvalidInput, std::move(text)) {}
};

struct ReadLimits {
  // Largest workbook file opened (a larger one, or one that is no regular file, fails).
  uint64_t max_file_bytes = uint64_t{256} << 20;
  // Largest inflated size of any part other than the sheet (a bigger part fails).
  size_t max_part_bytes = size_t{64} << 20;
  // Inflated bytes of the sheet read at most; what lies beyond is never inflated and
  // the answer is "truncated" (far more than MAX_ROWS rows of any sane width fit).
  size_t max_sheet_bytes = size_t{32} << 20;
  // Cells looked at, at most.
  size_t max_cells = 2'000'000;
};

// {"sheet": title, "headers": [...], "row_count": n, "rows": [{header: text}],
//  "truncated": bool}. Header row: the first row with a non-empty cell; empty cells
// and "none"/"null"/"unnamed" (any case) name no column; repeats get the first free
// suffix from 2 ("规格", "规格2"). Rows whose named cells are all empty are skipped.
// Throws ExcelReadError: "Excel 文件不存在：{path}", "Excel 打开失败（请确认是 .xlsx
// 格式）：{why}", "Excel 第一行没有读到任何表头，请检查文件".
nlohmann::json read_workbook(const std::filesystem::path& path, const ReadLimits& limits = {});

// Header check of a read workbook against field definitions (objects with "key"):
// {"missing": [...], "matched": [...], "row_count": n, "truncated": bool}, keys in
// the definitions' order; a definition whose key is empty is left out.
nlohmann::json check_headers(const nlohmann::json& workbook,
                             const nlohmann::json& field_definitions);

// Start-up check (--selftest-import app.xlsx_reader): libzip loads and the value rules
// hold. Throws AppError or std::runtime_error.
void self_check();

}  // namespace app::xlsx
