// How a spreadsheet cell's stored value becomes the text the template batch uses:
// numbers in plain decimal, dates from their serial number and number format, cell
// references. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app::xlsx {

// A whole number without a fraction ("12", "-3"), any other number in plain decimal
// with the fewest digits that read back as the same double ("12.5", "0.0001").
std::string number_text(double value);

// What a number format shows.
enum class FormatKind { kNumber, kDate, kTime };

// Built-in format ids and custom format codes that show a date (year, month or day)
// or only a time of day. Quoted text, escaped characters and bracketed colours or
// conditions do not count; "[h]", "[m]" and "[s]" (elapsed time) do.
FormatKind format_kind(int num_fmt_id, std::string_view format_code);

// "2024-05-01 00:00:00" for a serial day number of the 1900 date system (with its
// phantom 29 February 1900) or of the 1904 system, rounded to the second. A time
// format on a value below one day gives only "HH:MM:SS". nullopt for values that
// name no date (negative, not finite, past year 9999).
std::optional<std::string> serial_date_text(double serial, bool date1904, FormatKind kind);

// An ISO 8601 date cell ("2024-05-01", "2024-05-01T08:30:00Z") as
// "2024-05-01 08:30:00"; other text is returned unchanged.
std::string iso_date_text(std::string_view text);

// Undoes the _xHHHH_ escapes of stored strings ("_x000D_" is a carriage return,
// "_x005F_" a literal underscore).
std::string decode_escapes(std::string_view text);

// "B12" → column 1 (from 0), row 11 (from 0). False for anything else, or for
// columns past XFD and rows past 1048576.
bool parse_cell_ref(std::string_view ref, int& column, int& row);

}  // namespace app::xlsx
