#include "app/xlsx_reader/cell_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "app/common/text.h"

namespace app::xlsx {
namespace {

// Days from 1970-01-01 to a civil date, and back (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::string clock_text(int64_t seconds) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return buf;
}

bool is_builtin_date(int id) {
  return (id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 36) || (id >= 50 && id <= 58) ||
         (id >= 71 && id <= 81);
}
bool is_builtin_time(int id) { return (id >= 18 && id <= 21) || (id >= 45 && id <= 47); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string number_text(double value) {
  if (value == 0) return "0";  // also -0
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e18)
    return std::to_string(static_cast<long long>(value));
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

FormatKind format_kind(int num_fmt_id, std::string_view code) {
  if (code.empty()) {
    if (is_builtin_date(num_fmt_id)) return FormatKind::kDate;
    if (is_builtin_time(num_fmt_id)) return FormatKind::kTime;
    return FormatKind::kNumber;
  }
  bool date = false, time = false, month = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = lower(code[i]);
    if (c == ';') break;  // only the first section decides
    if (c == '"') {
      const size_t end = code.find('"', i + 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // escaped, spacing or fill character
    } else if (c == '[') {
      const size_t end = code.find(']', i + 1);
      if (end == std::string_view::npos) break;
      const std::string_view inner = code.substr(i + 1, end - i - 1);
      if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos)
        time = true;  // elapsed hours, minutes or seconds
      i = end;
    } else if (c == 'g' && code.size() - i >= 7) {
      std::string word;
      for (size_t k = 0; k < 7; ++k) word += lower(code[i + k]);
      if (word == "general") i += 6;
    } else if (c == 'e' && i + 1 < code.size() && (code[i + 1] == '+' || code[i + 1] == '-')) {
      ++i;  // scientific notation
    } else if (c == 'y' || c == 'd') {
      date = true;
    } else if (c == 'h' || c == 's') {
      time = true;
    } else if (c == 'm') {
      month = true;
    } else if (c == 'a' && (code.substr(i, 5) == "AM/PM" || code.substr(i, 5) == "am/pm" ||
                            code.substr(i, 3) == "A/P" || code.substr(i, 3) == "a/p")) {
      time = true;
      i += code[i + 1] == 'M' || code[i + 1] == 'm' ? 4 : 2;
    }
  }
  if (date) return FormatKind::kDate;
  if (time) return FormatKind::kTime;  // "m" next to hours or seconds is minutes
  return month ? FormatKind::kDate : FormatKind::kNumber;
}

std::optional<std::string> serial_date_text(double serial, bool date1904, FormatKind kind) {
  if (!std::isfinite(serial) || serial < 0 || serial > 2958466.0 + 1462) return std::nullopt;
  const int64_t total = std::llround(serial * 86400.0);
  int64_t days = total / 86400;
  const int64_t seconds = total % 86400;
  if (kind == FormatKind::kTime && days == 0) return clock_text(seconds);
  // Day 0 is 1899-12-30 in the 1900 system for serials from 61 on; below 60 the
  // system counts a 29 February 1900 that never was, so those serials move a day.
  if (date1904)
    days += 1462;
  else if (serial < 60)
    days += 1;
  int64_t y;
  unsigned m, d;
  civil_from_days(days_from_civil(1899, 12, 30) + days, y, m, d);
  if (y > 9999) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u ", static_cast<int>(y), m, d);
  return buf + clock_text(seconds);
}

std::string iso_date_text(std::string_view t) {
  auto digits = [&](size_t pos, size_t n) {
    if (pos + n > t.size()) return false;
    for (size_t k = 0; k < n; ++k)
      if (t[pos + k] < '0' || t[pos + k] > '9') return false;
    return true;
  };
  if (!(digits(0, 4) && t.size() >= 10 && t[4] == '-' && digits(5, 2) && t[7] == '-' &&
        digits(8, 2)))
    return std::string(t);
  std::string out(t.substr(0, 10));
  std::string clock = "00:00:00";
  if (t.size() > 10 && (t[10] == 'T' || t[10] == ' ') && digits(11, 2) && t.size() >= 16 &&
      t[13] == ':' && digits(14, 2)) {
    clock = std::string(t.substr(11, 5)) + ":00";
    if (t.size() >= 19 && t[16] == ':' && digits(17, 2)) clock.replace(6, 2, t.substr(17, 2));
  }
  return out + " " + clock;
}

std::string decode_escapes(std::string_view t) {
  if (t.find("_x") == std::string_view::npos) return std::string(t);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_' && i + 6 < t.size() && t[i + 1] == 'x' && t[i + 6] == '_') {
      uint32_t cp = 0;
      bool ok = true;
      for (size_t k = 2; k < 6; ++k) {
        const int h = hex_value(t[i + k]);
        if (h < 0) ok = false;
        cp = cp * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
      }
      if (ok && (cp < 0xD800 || cp > 0xDFFF)) {
        app::append_utf8(out, static_cast<char32_t>(cp));
        i += 6;
        continue;
      }
    }
    out += t[i];
  }
  return out;
}

bool parse_cell_ref(std::string_view ref, int& column, int& row) {
  size_t i = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  long col = 0;
  const size_t letters = i;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    col = col * 26 + (lower(ref[i]) - 'a' + 1);
    if (col > 16384) return false;
    ++i;
  }
  if (i == letters) return false;
  if (i < ref.size() && ref[i] == '$') ++i;
  long r = 0;
  const size_t first_digit = i;
  while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
    r = r * 10 + (ref[i] - '0');
    if (r > 1048576) return false;
    ++i;
  }
  if (i == first_digit || i != ref.size() || r < 1) return false;
  column = static_cast<int>(col - 1);
  row = static_cast<int>(r - 1);
  return true;
}

}  // namespace app::xlsx
